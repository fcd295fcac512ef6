import { useEffect, useRef, type RefObject } from "react";

const focusable = 'button:not(:disabled), input:not(:disabled), [tabindex]:not([tabindex="-1"])';

// Keeps the keyboard inside an open dialog or menu: focus moves in when it opens (to `first`, else
// to the box itself), Tab and Shift+Tab wrap around inside, Escape calls `onEscape`, and once it
// closes the focus goes back to what had it before, unless the user has moved it elsewhere.
export function useFocusTrap(
  box: RefObject<HTMLElement | null>,
  onEscape: () => void,
  { active = true, first }: { active?: boolean; first?: () => HTMLElement | null | undefined } = {},
) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  const initial = useRef(first);
  initial.current = first;

  useEffect(() => {
    const el = box.current;
    if (!active || !el) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    (initial.current?.() ?? el).focus({ preventScroll: true });
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        escape.current();
        return;
      }
      if (e.key !== "Tab") return;
      const items = [...el.querySelectorAll<HTMLElement>(focusable)];
      if (items.length === 0) {
        e.preventDefault();
        return;
      }
      const at = document.activeElement;
      if (!el.contains(at)) {
        e.preventDefault();
        items[e.shiftKey ? items.length - 1 : 0].focus();
      } else if (e.shiftKey && (at === items[0] || at === el)) {
        e.preventDefault();
        items[items.length - 1].focus();
      } else if (!e.shiftKey && at === items[items.length - 1]) {
        e.preventDefault();
        items[0].focus();
      }
    };
    // On the document, so that a focus lost to the page (a pressed button that became disabled)
    // still comes back inside.
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      const lost = document.activeElement === null || document.activeElement === document.body || el.contains(document.activeElement);
      if (lost && opener?.isConnected) opener.focus({ preventScroll: true });
    };
  }, [active, box]);
}

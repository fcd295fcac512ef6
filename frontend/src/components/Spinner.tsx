// A spinner with a label is announced as a progress indicator; without one it is decoration beside
// a text that says what is going on.
export function Spinner({ size, colour, label }: { size: number; colour?: string; label?: string }) {
  const a11y = label ? { role: "progressbar", "aria-label": label } : { "aria-hidden": true };
  return <span className="spinner" style={{ width: size, height: size, ...(colour ? { borderColor: colour, borderTopColor: "transparent" } : {}) }} {...a11y} />;
}

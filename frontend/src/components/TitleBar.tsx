import type { MouseEvent } from "react";
import { shell } from "../bridge";
import { useI18n } from "../i18n/I18nProvider";
import { Logo } from "./Logo";

// The window's own frame: a banner landmark ahead of the screen in reading order.
export function TitleBar() {
  const { t } = useI18n();
  const onMouseDown = (e: MouseEvent<HTMLDivElement>) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("[data-no-drag]")) return;
    shell.startDrag();
  };
  return (
    <header className="titlebar" data-drag-region onMouseDown={onMouseDown}>
      <div className="titlebar-logo" data-no-drag>
        <Logo height={16} />
      </div>
      <div className="titlebar-buttons" data-no-drag>
        <button type="button" className="tb-btn tb-min" aria-label={t("a11y.minimise")} onClick={() => shell.minimise()}>
          <span className="tb-bar" aria-hidden="true" />
        </button>
        <button type="button" className="tb-btn tb-close" aria-label={t("a11y.close")} onClick={() => shell.hide()}>
          <svg width="10" height="10" viewBox="0 0 10 10" stroke="currentColor" strokeWidth="1.2" aria-hidden="true">
            <path d="M0 0L10 10M10 0L0 10" />
          </svg>
        </button>
      </div>
    </header>
  );
}

import { PowerIcon } from "../components/icons";
import { useI18n } from "../i18n/I18nProvider";

export type PowerStyle = "idle" | "loading" | "connected" | "error";

export function powerStyle(state: string): PowerStyle {
  if (state === "connecting" || state === "disconnecting" || state === "reconnecting") return "loading";
  if (state === "connected") return "connected";
  if (state === "error") return "error";
  return "idle";
}

export function PowerButton({ state, onPress }: { state: string; onPress: () => void }) {
  const { t } = useI18n();
  const style = powerStyle(state);
  // While reconnecting a press disconnects, which ends the attempts.
  const disabled = style === "loading" && state !== "reconnecting";
  return (
    <div className={`pb pb-${style}`} data-testid="power" data-style={style}>
      <span className="pb-ring pb-ring1" aria-hidden="true" />
      <span className="pb-ring pb-ring2" aria-hidden="true" />
      <span className="pb-ring pb-ring3" aria-hidden="true" />
      {style === "loading" && <span className="pb-spinner" data-testid="pb-spinner" aria-hidden="true" />}
      {/* aria-disabled, not disabled: the button keeps the keyboard's focus while it waits */}
      <button type="button" className="pb-button" aria-disabled={disabled} onClick={() => !disabled && onPress()}
        aria-label={t("a11y.power")} aria-pressed={style === "connected"} aria-busy={disabled || undefined}>
        <span className="pb-glow" />
        <PowerIcon size={44} strokeWidth={1.36} className="pb-symbol" />
      </button>
    </div>
  );
}

import { PowerIcon } from "../components/icons";

export type PowerStyle = "idle" | "loading" | "connected" | "error";

export function powerStyle(state: string): PowerStyle {
  if (state === "connecting" || state === "disconnecting") return "loading";
  if (state === "connected") return "connected";
  if (state === "error") return "error";
  return "idle";
}

export function PowerButton({ state, onPress }: { state: string; onPress: () => void }) {
  const style = powerStyle(state);
  const disabled = style === "loading";
  return (
    <div className={`pb pb-${style}`} data-testid="power" data-style={style}>
      <span className="pb-ring pb-ring1" />
      <span className="pb-ring pb-ring2" />
      <span className="pb-ring pb-ring3" />
      {style === "loading" && <span className="pb-spinner" data-testid="pb-spinner" />}
      <button type="button" className="pb-button" disabled={disabled} onClick={() => !disabled && onPress()} aria-label="power">
        <span className="pb-glow" />
        <PowerIcon size={44} strokeWidth={1.36} className="pb-symbol" />
      </button>
    </div>
  );
}

import { useId } from "react";

// A setting row: its name and a line that explains it on the left, an on/off switch on the right.
export function SwitchRow({ label, description, on, onToggle, testId }: {
  label: string;
  description: string;
  on: boolean;
  onToggle: () => void;
  testId: string;
}) {
  const id = useId();
  return (
    <div className="prow">
      <span className="ks-text">
        <span className="ks-label" id={`${id}-label`}>{label}</span>
        <span className="ks-desc" id={`${id}-desc`}>{description}</span>
      </span>
      <button type="button" role="switch" aria-checked={on} className={`switch${on ? " on" : ""}`}
        aria-labelledby={`${id}-label`} aria-describedby={`${id}-desc`}
        data-testid={testId} onClick={onToggle}>
        <span className="knob" aria-hidden="true" />
      </button>
    </div>
  );
}

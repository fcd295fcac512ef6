import { useEffect, useId, useRef, useState } from "react";
import { call } from "../bridge";
import { useI18n } from "../i18n/I18nProvider";

// The automatic-reconnect switch of the settings card.
export function AutoReconnectSetting() {
  const { t } = useI18n();
  const [on, setOn] = useState(true);
  const alive = useRef(true);
  const id = useId();
  useEffect(() => {
    alive.current = true;
    call<boolean>("GetAutoReconnect").then((v) => alive.current && setOn(v !== false), () => undefined);
    return () => {
      alive.current = false;
    };
  }, []);
  const toggle = () => {
    const next = !on;
    setOn(next);
    call("SetAutoReconnect", next).catch(() => undefined);
  };
  return (
    <div className="prow">
      <span className="ks-text">
        <span className="ks-label" id={`${id}-ar`}>{t("resilience.autoReconnect")}</span>
        <span className="ks-desc" id={`${id}-ar-desc`}>{t("resilience.autoReconnectDesc")}</span>
      </span>
      <button type="button" role="switch" aria-checked={on} className={`switch${on ? " on" : ""}`}
        aria-labelledby={`${id}-ar`} aria-describedby={`${id}-ar-desc`}
        data-testid="auto-reconnect" onClick={toggle}>
        <span className="knob" aria-hidden="true" />
      </button>
    </div>
  );
}

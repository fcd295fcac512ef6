import { useEffect, useRef, useState } from "react";
import { call } from "../bridge";
import { SwitchRow } from "../components/SwitchRow";
import { useI18n } from "../i18n/I18nProvider";

// The automatic-reconnect switch of the settings card.
export function AutoReconnectSetting() {
  const { t } = useI18n();
  const [on, setOn] = useState(true);
  const alive = useRef(true);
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
  return <SwitchRow label={t("resilience.autoReconnect")} description={t("resilience.autoReconnectDesc")} on={on}
    onToggle={toggle} testId="auto-reconnect" />;
}

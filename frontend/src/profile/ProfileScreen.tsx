import { useEffect, useId, useRef, useState } from "react";
import { call, hostPlatform } from "../bridge";
import { LanguageToggle } from "../components/LanguageToggle";
import { SwitchRow } from "../components/SwitchRow";
import { useI18n } from "../i18n/I18nProvider";
import { LeakTestRow } from "../leak/LeakTest";
import { useTheme, type Mode } from "../theme/ThemeProvider";
import { AutoReconnectSetting } from "./AutoReconnectSetting";
import { DiagnosticsRow } from "./DiagnosticsRow";
import { subscriptionColour, subscriptionText, type User } from "./subscription";

const APP_VERSION = "3.0.0";
const modes: { mode: Mode; key: string }[] = [
  { mode: "dark", key: "profile.themeDark" },
  { mode: "light", key: "profile.themeLight" },
  { mode: "system", key: "profile.themeSystem" },
];

export function ProfileScreen() {
  const { t } = useI18n();
  const { mode, setMode } = useTheme();
  const [user, setUser] = useState<User | null>(null);
  const [killSwitch, setKillSwitchState] = useState(false);
  const [signingOut, setSigningOut] = useState(false);
  const alive = useRef(true);
  const id = useId();

  useEffect(() => {
    alive.current = true;
    call<User | null>("GetUser").then((u) => alive.current && setUser(u ?? null), () => undefined);
    call<boolean>("GetKillSwitch").then((on) => alive.current && setKillSwitchState(on === true), () => undefined);
    return () => {
      alive.current = false;
    };
  }, []);

  const toggleKillSwitch = () => {
    const next = !killSwitch;
    setKillSwitchState(next);
    call("SetKillSwitch", next).catch(() => undefined);
  };

  const signOut = () => {
    setSigningOut(true);
    call("Logout").catch(() => undefined);
  };

  return (
    <div className="profile">
      <h1 className="sr-only">{t("nav.profile")}</h1>
      <section className="card account-card" aria-labelledby={`${id}-account`}>
        <h2 className="card-title display" id={`${id}-account`}>{t("profile.account")}</h2>
        <hr className="card-rule" />
        <div className="prow">
          <span className="plabel">{t("profile.email")}</span>
          <span className="pvalue email" data-testid="email-value">{user ? user.email : "..."}</span>
        </div>
        <div className="prow">
          <span className="plabel">{t("profile.subscription")}</span>
          <span className="pvalue sub" data-testid="subscription" style={{ color: subscriptionColour(user) }}>
            {subscriptionText(user, t)}
          </span>
        </div>
        {user && user.balance > 0 && (
          <div className="prow">
            <span className="plabel">{t("profile.balance")}</span>
            <span className="pvalue balance" data-testid="balance">${user.balance.toFixed(2)}</span>
          </div>
        )}
        {user && (
          <button type="button" className={`buy-btn ${user.isTrial ? "green" : "blue"}`} data-testid="buy"
            onClick={() => call("OpenBuySubscription").catch(() => undefined)}>
            {t(user.isTrial ? "profile.buySubscription" : "profile.extend")}<span aria-hidden="true"> ↗</span>
          </button>
        )}
      </section>
      <section className="card settings-card" aria-labelledby={`${id}-settings`}>
        <h2 className="card-title display" id={`${id}-settings`}>{t("profile.vpnSettings")}</h2>
        <hr className="card-rule" />
        <SwitchRow label={t("profile.killSwitch")} description={t("profile.killSwitchDesc")} on={killSwitch}
          onToggle={toggleKillSwitch} testId="kill-switch" />
        <hr className="soft-rule" />
        <AutoReconnectSetting />
        <hr className="soft-rule" />
        <LeakTestRow />
        <hr className="soft-rule" />
        <div className="prow">
          <span className="setting-label" id={`${id}-theme`}>{t("profile.theme")}</span>
          <span className="theme-buttons" role="group" aria-labelledby={`${id}-theme`}>
            {modes.map(({ mode: m, key }) => (
              <button key={m} type="button" className={`theme-btn${m === mode ? " active" : ""}`} data-mode={m}
                aria-pressed={m === mode} onClick={() => setMode(m)}>
                {t(key)}
              </button>
            ))}
          </span>
        </div>
        <hr className="soft-rule" />
        <div className="prow">
          <span className="setting-label">{t("language.label")}</span>
          <LanguageToggle />
        </div>
      </section>
      <section className="card about-card">
        <div className="app-name">{t("profile.appName", { platform: hostPlatform() })}</div>
        <div className="app-version">{t("profile.version", { version: APP_VERSION })}</div>
        <DiagnosticsRow />
      </section>
      <div className="profile-actions">
        <button type="button" className="help-btn" onClick={() => call("OpenHelp").catch(() => undefined)}>{t("profile.help")}</button>
        <button type="button" className="logout-btn" disabled={signingOut} onClick={signOut} data-testid="logout">
          {signingOut ? t("profile.loggingOut") : t("profile.logout")}
        </button>
      </div>
    </div>
  );
}

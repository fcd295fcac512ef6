import { useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { call, failureText } from "../bridge";
import { LanguageToggle } from "../components/LanguageToggle";
import { Logo } from "../components/Logo";
import { Spinner } from "../components/Spinner";
import { useI18n } from "../i18n/I18nProvider";
import { codeLength, filterCode, isNetworkFailure, offeredFactors, type Factor } from "./rules";

export function SignInScreen() {
  const { t } = useI18n();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [second, setSecond] = useState(false);
  const [methods, setMethods] = useState<Factor[]>([]);
  const [method, setMethod] = useState<Factor>("app");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  const [sending, setSending] = useState(false);
  const [countdown, setCountdown] = useState(0);
  const timer = useRef<number | undefined>(undefined);
  const sendTimer = useRef<number | undefined>(undefined);
  const alive = useRef(true);
  // Bumped by "Back to login": answers to calls made on an abandoned second step are dropped.
  const step = useRef(0);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      window.clearInterval(timer.current);
      window.clearTimeout(sendTimer.current);
    };
  }, []);

  const stopCountdown = () => {
    window.clearInterval(timer.current);
    timer.current = undefined;
  };

  const sendCode = async () => {
    const mine = step.current;
    const current = () => alive.current && step.current === mine;
    setSending(true);
    setError("");
    try {
      await call("SendEmailCode");
      if (!current()) return;
      setCodeSent(true);
      setCountdown(60);
      stopCountdown();
      timer.current = window.setInterval(() => {
        setCountdown((c) => {
          if (c <= 1) {
            stopCountdown();
            return 0;
          }
          return c - 1;
        });
      }, 1000);
    } catch (e) {
      if (current()) setError(failureText(e, "Failed to send code"));
    }
    if (current()) setSending(false);
  };

  const openSecondStep = (message: string) => {
    const offered = offeredFactors(message);
    setMethods(offered);
    setCode("");
    if (offered.includes("app")) {
      setMethod("app");
    } else {
      setMethod("email");
      window.clearTimeout(sendTimer.current);
      sendTimer.current = window.setTimeout(() => void sendCode(), 100);
    }
    setSecond(true);
  };

  const canSignIn = !busy && email !== "" && password !== "";
  const signIn = async () => {
    if (email === "" || password === "") return;
    setBusy(true);
    setError("");
    try {
      await call("Login", email, password);
      if (alive.current) setBusy(false);
      return;
    } catch (e) {
      if (!alive.current) return;
      let message = failureText(e, t("login.failed"));
      if (isNetworkFailure(message)) message = t("login.networkError");
      if (message.includes("2fa_required")) openSecondStep(message);
      else setError(message);
      setBusy(false);
    }
  };

  const canVerify = !busy && code.length >= 4;
  const verify = async () => {
    if (code === "") return;
    const mine = step.current;
    const current = () => alive.current && step.current === mine;
    setBusy(true);
    setError("");
    try {
      await call("Verify2FA", code, method);
    } catch (e) {
      if (current()) setError(failureText(e, t("login.twoFA.failed")));
    }
    if (current()) setBusy(false);
  };

  const pickFactor = (f: Factor) => {
    setMethod(f);
    setError("");
    setCode("");
    if (f === "email" && !codeSent) void sendCode();
  };

  const emailField = useRef<HTMLInputElement>(null);
  const back = (e: MouseEvent) => {
    // Pressed from the keyboard (no pointer position): the keyboard goes on in the first step.
    if (e.detail === 0) window.setTimeout(() => emailField.current?.focus());
    step.current += 1;
    window.clearTimeout(sendTimer.current);
    setSending(false);
    setBusy(false);
    setSecond(false);
    setCode("");
    setError("");
    setMethods([]);
    setCodeSent(false);
    setCountdown(0);
    stopCountdown();
  };

  const onEnter = (action: () => void, enabled: boolean) => (e: KeyboardEvent) => {
    if (e.key === "Enter" && enabled) action();
  };

  return (
    <main className="signin">
      <div className="signin-lang">
        <LanguageToggle />
      </div>
      <div className="signin-logo">
        <h1 className="logo-heading"><Logo full height={40} /></h1>
        <p className="signin-subtitle">{t("login.subtitle")}</p>
      </div>
      {!second ? (
        <div className="signin-form">
          <input ref={emailField} className="field" type="email" autoComplete="username" aria-label={t("login.email")} value={email} placeholder={t("login.email")} data-testid="email"
            onChange={(e) => setEmail(e.target.value)} onKeyDown={onEnter(signIn, canSignIn)} />
          <input className="field field-gap16" type="password" autoComplete="current-password" aria-label={t("login.password")} value={password} placeholder={t("login.password")} data-testid="password"
            onChange={(e) => setPassword(e.target.value)} onKeyDown={onEnter(signIn, canSignIn)} />
          <button type="button" className="primary-btn" disabled={!canSignIn} onClick={signIn} data-testid="signin"
            aria-label={t("login.button")} aria-busy={busy}>
            {busy ? <Spinner size={20} colour="var(--nuo-bg)" /> : t("login.button")}
          </button>
        </div>
      ) : (
        <div className="signin-form">
          <h2 className="twofa-title">{t("login.twoFA.title")}</h2>
          {methods.length > 1 && (
            <div className="factor-row">
              {methods.map((f) => (
                <button key={f} type="button" className={`factor-btn${f === method ? " selected" : ""}`} data-factor={f}
                  aria-pressed={f === method} onClick={() => pickFactor(f)}>
                  {t(f === "email" ? "login.twoFA.emailCode" : "login.twoFA.authApp")}
                </button>
              ))}
            </div>
          )}
          <p className="twofa-hint" data-testid="twofa-hint" role="status">
            {method === "app" ? (
              <span className="muted">{t("login.twoFA.appHint")}</span>
            ) : sending ? (
              <span className="muted pulse">{t("login.twoFA.sending")}</span>
            ) : codeSent ? (
              <span className="primary">{t("login.twoFA.codeSent")}</span>
            ) : (
              <span className="muted">{t("login.twoFA.emailHint")}</span>
            )}
          </p>
          <input key={method} className="field code-field" autoFocus inputMode="numeric" autoComplete="one-time-code" value={code} data-testid="code"
            aria-label={t(method === "app" ? "login.twoFA.appHint" : "login.twoFA.emailHint")}
            placeholder={"0".repeat(codeLength(method))}
            onChange={(e) => setCode(filterCode(e.target.value, method))} onKeyDown={onEnter(verify, canVerify)} />
          <button type="button" className="primary-btn" disabled={!canVerify} onClick={verify} data-testid="verify"
            aria-label={t("login.twoFA.verify")} aria-busy={busy}>
            {busy ? <Spinner size={20} colour="var(--nuo-bg)" /> : t("login.twoFA.verify")}
          </button>
          {method === "email" && codeSent && (
            <div className="resend" data-testid="resend">
              {countdown > 0 ? (
                <span className="muted">{t("login.twoFA.resendIn", { sec: countdown })}</span>
              ) : (
                <button type="button" className="text-btn primary" disabled={sending} onClick={() => void sendCode()}>
                  {t("login.twoFA.resend")}
                </button>
              )}
            </div>
          )}
          <button type="button" className="text-btn back-btn" onClick={back}>{t("login.twoFA.back")}</button>
        </div>
      )}
      {error !== "" && (
        <div className="signin-error" data-testid="signin-error">
          <p role="alert">{error}</p>
          {error === t("login.networkError") && (
            <button type="button" className="text-btn retry-btn" onClick={signIn}>{t("login.retry")}</button>
          )}
        </div>
      )}
    </main>
  );
}

import { useEffect, useId, useRef, useState } from "react";
import { call } from "../bridge";
import { UpdateIcon } from "../components/icons";
import { Spinner } from "../components/Spinner";
import { useFocusTrap } from "../components/useFocusTrap";
import { useI18n } from "../i18n/I18nProvider";

type Phase = "idle" | "installing" | "failed";

export function UpdateDialog({ version, onClose }: { version: string; onClose: () => void }) {
  const { t } = useI18n();
  const [phase, setPhase] = useState<Phase>("idle");
  // Why the last install failed, in the back end's words (the Linux service names each refusal).
  const [reason, setReason] = useState("");
  const alive = useRef(true);
  const failTimer = useRef<number | undefined>(undefined);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      window.clearTimeout(failTimer.current);
    };
  }, []);

  // One install at a time; a new press also ends the last failure's wait, so its timer cannot turn
  // the running install back to "idle".
  const installing = useRef(false);
  const install = async () => {
    if (installing.current) return;
    installing.current = true;
    window.clearTimeout(failTimer.current);
    setPhase("installing");
    try {
      await call("InstallUpdate");
    } catch (err) {
      installing.current = false;
      if (!alive.current) return;
      setReason(err instanceof Error ? err.message : typeof err === "string" ? err : "");
      setPhase("failed");
      failTimer.current = window.setTimeout(() => alive.current && setPhase("idle"), 3000);
    }
  };

  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  // Escape puts the update off as "Remind me tomorrow" does; while installing there is no way out.
  useFocusTrap(box, () => {
    if (!installing.current) void dismiss();
  });

  const dismiss = async () => {
    try {
      await call("DismissUpdate");
    } catch {
      return; // the dialog stays open
    }
    if (alive.current) onClose();
  };

  return (
    <div className="dialog-layer" data-testid="update-dialog" data-phase={phase}>
      <div className="dialog-box update-box" ref={box} tabIndex={-1} role="alertdialog" aria-modal="true" aria-labelledby={titleId}
        aria-describedby={`${titleId}-message`}>
        <div className="update-badge"><UpdateIcon size={28} strokeWidth={1.29} /></div>
        <h2 className="update-title display" id={titleId}>{t("update.title")}</h2>
        <p className="update-message" id={`${titleId}-message`}>{t("update.message", { version })}</p>
        {phase === "installing" && (
          <div className="update-installing" role="status"><Spinner size={16} /><span>{t("update.installing")}</span></div>
        )}
        {phase === "failed" && (
          <p className="update-failed" role="alert">
            {t("update.failed")}
            {reason && <span className="update-failed-reason">{reason}</span>}
          </p>
        )}
        <div className="update-buttons">
          <button type="button" className="update-now" disabled={phase === "installing"} onClick={install}>{t("update.button")}</button>
          {phase !== "installing" && (
            <button type="button" className="update-dismiss" onClick={dismiss}>{t("update.dismiss")}</button>
          )}
        </div>
      </div>
    </div>
  );
}

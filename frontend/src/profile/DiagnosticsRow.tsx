import { useEffect, useRef, useState } from "react";
import { call } from "../bridge";
import { failureText } from "../failure";
import { useI18n } from "../i18n/I18nProvider";

// "Save diagnostics": the back end writes one archive without secrets and answers where it went;
// the row shows that place, or why it failed.
export function DiagnosticsRow() {
  const { t } = useI18n();
  const [saving, setSaving] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const save = () => {
    setSaving(true);
    setResult(null);
    call<string>("SaveDiagnostics").then(
      (path) => alive.current && setResult({ ok: true, text: String(path) }),
      (err) => alive.current && setResult({ ok: false, text: failureText(err, t("diagnostics.failed")) }),
    ).finally(() => alive.current && setSaving(false));
  };

  const message = result ? (result.ok ? t("diagnostics.saved", { path: result.text }) : result.text) : "";
  return (
    <div className="diag-row">
      <button type="button" className="diag-btn" data-testid="save-diagnostics" disabled={saving} onClick={save}>
        {saving ? t("diagnostics.saving") : t("diagnostics.save")}
      </button>
      <p className={`diag-result${result && !result.ok ? " error" : ""}`} role="status" data-testid="diagnostics-result"
        title={message || undefined}>
        {message}
      </p>
    </div>
  );
}

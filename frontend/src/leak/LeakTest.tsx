import { useEffect, useId, useRef, useState } from "react";
import { call } from "../bridge";
import { Spinner } from "../components/Spinner";
import { useFocusTrap } from "../components/useFocusTrap";
import { useI18n } from "../i18n/I18nProvider";
import { ipv6Key, isLeakReport, outsideResolvers, verdictKey, verdictTone, type LeakReport } from "./report";
import "./leakTest.css";

// The settings row that runs the leak test and opens its report.
export function LeakTestRow() {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const id = useId();
  return (
    <>
      <div className="prow">
        <span className="ks-text">
          <span className="ks-label" id={`${id}-lt`}>{t("leakTest.title")}</span>
          <span className="ks-desc">{t("leakTest.desc")}</span>
        </span>
        <button type="button" className="leak-run-btn" aria-describedby={`${id}-lt`} data-testid="leak-run"
          onClick={() => setOpen(true)}>
          {t("leakTest.run")}
        </button>
      </div>
      {open && <LeakTestDialog onClose={() => setOpen(false)} />}
    </>
  );
}

type Phase = { kind: "running" } | { kind: "done"; report: LeakReport | null };

// Runs the test once when it opens and again on request; the report stays until it closes.
export function LeakTestDialog({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  const [phase, setPhase] = useState<Phase>({ kind: "running" });
  const [round, setRound] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useFocusTrap(box, onClose);

  useEffect(() => {
    let alive = true;
    setPhase({ kind: "running" });
    call<unknown>("RunLeakTest").then(
      (report) => alive && setPhase({ kind: "done", report: isLeakReport(report) ? report : null }),
      () => alive && setPhase({ kind: "done", report: null }),
    );
    return () => {
      alive = false;
    };
  }, [round]);

  const report = phase.kind === "done" ? phase.report : null;
  return (
    <div className="dialog-layer" onClick={onClose} data-testid="leak-dialog">
      <div className="dialog-box leak-box" onClick={(e) => e.stopPropagation()} ref={box} tabIndex={-1}
        role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 className="leak-title display" id={titleId}>{t("leakTest.title")}</h2>
        <div className="leak-body" aria-live="polite">
          {phase.kind === "running" ? (
            <p className="leak-running" data-testid="leak-running">
              <Spinner size={14} />
              <span>{t("leakTest.running")}</span>
            </p>
          ) : (
            <>
              <p className={`leak-verdict ${verdictTone(report)}`} data-testid="leak-verdict">{t(verdictKey(report))}</p>
              {report && <ReportLines report={report} />}
            </>
          )}
        </div>
        <div className="add-buttons leak-buttons">
          <button type="button" className="cancel-btn" onClick={onClose}>{t("leakTest.close")}</button>
          <button type="button" className="save-btn" disabled={phase.kind === "running"} data-testid="leak-again"
            onClick={() => setRound((r) => r + 1)}>
            {t("leakTest.again")}
          </button>
        </div>
      </div>
    </div>
  );
}

function ReportLines({ report }: { report: LeakReport }) {
  const { t } = useI18n();
  const exit = report.exitAddresses.length === 0
    ? t("leakTest.unknown")
    : report.exitAddresses.join(", ") + (report.exitAgree ? "" : ` (${t("leakTest.servicesDisagree")})`);
  const outside = outsideResolvers(report);
  const dns = report.dnsLeak
    ? `${t("leakTest.outsideTunnel")}: ${outside.join(", ")}`
    : t("leakTest.throughTunnel");
  let killSwitch = t(report.killSwitch ? "leakTest.on" : "leakTest.off");
  if (report.killSwitchBlocking && !report.connected) killSwitch += `, ${t("leakTest.blocking")}`;
  const lines: [string, string, string, boolean][] = [
    ["exit", t("leakTest.exitAddress"), exit, report.exitAddresses.length === 0 || !report.exitAgree],
    ["seen", t("leakTest.resolversSeen"), report.resolversSeen.join(", ") || t("leakTest.none"), false],
    ["dns", t("leakTest.dns"), dns, report.dnsLeak],
    ["ipv6", "IPv6", t(ipv6Key(report)), report.ipv6 === "open"],
    ["ks", t("profile.killSwitch"), killSwitch, false],
  ];
  return (
    <dl className="leak-lines">
      {lines.map(([key, label, value, flagged]) => (
        <div className="leak-line" key={key} data-testid={`leak-${key}`}>
          <dt>{label}</dt>
          <dd className={flagged ? "flagged" : undefined}>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

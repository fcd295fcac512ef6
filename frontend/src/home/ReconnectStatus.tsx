import { useCallback, useEffect, useState } from "react";
import { call, on } from "../bridge";
import { useI18n } from "../i18n/I18nProvider";

// What the back end says of an automatic reconnect: attempts still to come, and whether the kill
// switch holds its block while no tunnel carries traffic.
export interface ReconnectInfo {
  triesLeft: number;
  blocked: boolean;
}

const none: ReconnectInfo = { triesLeft: 0, blocked: false };

function read(d: unknown, triesKey: string): ReconnectInfo {
  const r = (d ?? {}) as Record<string, unknown>;
  return { triesLeft: Number(r[triesKey]) || 0, blocked: r.blocked === true };
}

// Follows "vpn:reconnect"; `absorb` takes the same from a status (the screen's poll).
export function useReconnectInfo(): [ReconnectInfo, (status: unknown) => void] {
  const [info, setInfo] = useState<ReconnectInfo>(none);
  useEffect(() => {
    const offReconnect = on("vpn:reconnect", (d) => setInfo(read(d, "triesLeft")));
    const offState = on("vpn:state", (d) => {
      if (d === "connected" || d === "disconnected") setInfo(none);
    });
    return () => {
      offReconnect();
      offState();
    };
  }, []);
  const absorb = useCallback((status: unknown) => setInfo(read(status, "reconnectTriesLeft")), []);
  return [info, absorb];
}

// Under the status line while reconnecting: how many attempts remain.
export function ReconnectTries({ state, triesLeft }: { state: string; triesLeft: number }) {
  const { t } = useI18n();
  if (state !== "reconnecting" || triesLeft <= 0) return null;
  return <div className="home-ip" data-testid="tries">{t("resilience.triesLeft", { n: String(triesLeft) })}</div>;
}

// While the block is held: what it means, and the way to end it.
export function BlockedNotice({ state, blocked }: { state: string; blocked: boolean }) {
  const { t } = useI18n();
  if (!blocked || state === "connected" || state === "disconnected") return null;
  return (
    <div className="blocked-notice" data-testid="blocked" role="status">
      <span>{t("resilience.blocked")}</span>
      {state === "error" && (
        <button type="button" className="blocked-disconnect" onClick={() => call("Disconnect").catch(() => undefined)}>
          {t("resilience.disconnect")}
        </button>
      )}
    </div>
  );
}

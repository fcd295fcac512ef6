import { useEffect, useRef, useState } from "react";
import { call, failureText, on } from "../bridge";
import { ArrowDownIcon, ArrowUpIcon } from "../components/icons";
import { Logo } from "../components/Logo";
import { useI18n } from "../i18n/I18nProvider";
import { UpdateDialog } from "../update/UpdateDialog";
import { formatBytes, formatDuration } from "./format";
import { localizeNative } from "./nativeText";
import { netCheckCache, runDnsCheck, runIpCheck, type CheckScreen, type DnsIndicator } from "./netCheck";
import { PowerButton } from "./PowerButton";
import { BlockedNotice, ReconnectTries, useReconnectInfo } from "./ReconnectStatus";

const hiddenPollEvery = 60; // seconds between status polls while the window is hidden

interface VPNStatus {
  state: string;
  serverName: string;
  duration: number;
  bytesUp: number;
  bytesDown: number;
  error: string;
}

export function statusLabelKey(state: string): string | null {
  switch (state) {
    case "disconnected": return null;
    case "connecting": return "main.connecting";
    case "connected": return null;
    case "disconnecting": return "main.disconnecting";
    case "error": return "main.connectionError";
    case "reconnecting": return "resilience.reconnecting";
    default: return "main.unknown";
  }
}

// A connected status may carry a warning (the kill switch could not be switched on): show it too.
export function bannerFromStatus(s: VPNStatus): string {
  return s.error && (s.state === "error" || s.state === "connected") ? s.error : "";
}

export function HomeScreen() {
  const { t } = useI18n();
  // The handlers below are set up once; they read the language chosen by then.
  const tNow = useRef(t);
  tNow.current = t;
  const [state, setState] = useState("disconnected");
  const [serverName, setServerName] = useState("");
  const [duration, setDuration] = useState(0);
  const [banner, setBanner] = useState("");
  const [regionId, setRegionId] = useState(0);
  const [selectedName, setSelectedName] = useState("");
  const [customId, setCustomId] = useState("");
  const [ip, setIp] = useState(netCheckCache.ip);
  const [dns, setDns] = useState<DnsIndicator>(netCheckCache.dns);
  const [bytesDown, setBytesDown] = useState(0);
  const [bytesUp, setBytesUp] = useState(0);
  const [updateVersion, setUpdateVersion] = useState("");
  const [updateOpen, setUpdateOpen] = useState(false);
  const mounted = useRef(false);
  const action = useRef(false);
  const pollNow = useRef<() => void>(() => undefined);
  const [reconnect, absorbReconnect] = useReconnectInfo();
  const screen = useRef<CheckScreen>({ alive: () => mounted.current, showIp: setIp, showDns: setDns });

  useEffect(() => {
    mounted.current = true;
    const timers = new Set<number>();
    const later = (fn: () => void, ms: number) => {
      const id = window.setTimeout(() => {
        timers.delete(id);
        fn();
      }, ms);
      timers.add(id);
    };
    const live = <T,>(fn: (v: T) => void) => (v: T) => {
      if (mounted.current) fn(v);
    };

    call<number>("GetSelectedLocationID").then(live((id) => setRegionId(Number(id) || 0)), () => undefined);
    call<string>("GetCustomServerID").then(live((id) => id && setCustomId(id)), () => undefined);
    call<string>("GetSelectedLocationName").then(live((n) => n && setSelectedName(n)), () => undefined);
    call<VPNStatus | null>("GetVPNStatus").then(
      live((s) => {
        if (!s) return;
        setState(s.state);
        absorbReconnect(s);
        if (s.serverName) setServerName(s.serverName);
        if (s.duration) setDuration(s.duration);
        if (s.state === "connected") {
          if (netCheckCache.ip) setIp(netCheckCache.ip);
          else void runIpCheck(screen.current);
          if (netCheckCache.dnsChecked) setDns(netCheckCache.dns);
          if (s.bytesDown > 0 || s.bytesUp > 0) {
            setBytesDown(s.bytesDown);
            setBytesUp(s.bytesUp);
          }
        }
      }),
      () => undefined,
    );

    const offState = on("vpn:state", (data) => {
      const next = String(data);
      setState(next);
      if (next === "disconnected") {
        netCheckCache.clear();
        setDuration(0);
        setServerName("");
        setIp("");
        setDns("idle");
        setBytesDown(0);
        setBytesUp(0);
      } else if (next === "connected") {
        netCheckCache.clear();
        setDns("testing");
        setIp("");
        later(() => {
          if (mounted.current) void runIpCheck(screen.current);
        }, 3000);
      }
      // The status tells what goes with the new state: the server's name, the error kept in it.
      pollStatus();
    });
    const offError = on("vpn:error", (data) => {
      setBanner(localizeNative(String(data ?? ""), tNow.current));
      later(() => setBanner(""), 5000);
    });
    const offUpdate = on("update:available", (data) => {
      const version = (data as { version?: string } | null)?.version;
      if (version) {
        setUpdateVersion(version);
        setUpdateOpen(true);
      }
    });

    const pollStatus = () => {
      call<VPNStatus | null>("GetVPNStatus").then(
        live((s) => {
          if (!s) return;
          if (!action.current) setState(s.state);
          absorbReconnect(s);
          if (s.serverName) setServerName(s.serverName);
          if (s.duration) setDuration(s.duration);
          const warning = bannerFromStatus(s);
          if (warning) setBanner(localizeNative(warning, tNow.current));
          if (s.state === "connected" && (s.bytesDown > 0 || s.bytesUp > 0)) {
            setBytesDown(s.bytesDown);
            setBytesUp(s.bytesUp);
            if (!netCheckCache.dnsChecked) void runDnsCheck(screen.current);
          }
        }),
        () => undefined,
      );
    };
    pollNow.current = pollStatus;
    const onVisibility = () => {
      if (!document.hidden) pollStatus();
    };
    document.addEventListener("visibilitychange", onVisibility);

    return () => {
      mounted.current = false;
      document.removeEventListener("visibilitychange", onVisibility);
      timers.forEach((id) => window.clearTimeout(id));
      offState();
      offError();
      offUpdate();
    };
  }, []);

  // While connected or failed, each second while the page can be seen (the time and the traffic
  // move, and the banner keeps the message the status holds); while its window is hidden to the
  // tray only once a minute (nobody reads the figures; the page learns of a new state from its
  // event, and asks at once when it shows again). In every other state no timer runs: the
  // tunnel's events tell each change (each followed by one look at the status), and nothing on
  // the screen moves.
  const polling = state === "connected" || state === "error";
  useEffect(() => {
    if (!polling) return;
    let timer = 0;
    const schedule = () => {
      window.clearInterval(timer);
      timer = window.setInterval(() => pollNow.current(), document.hidden ? hiddenPollEvery * 1000 : 1000);
    };
    schedule();
    document.addEventListener("visibilitychange", schedule);
    return () => {
      window.clearInterval(timer);
      document.removeEventListener("visibilitychange", schedule);
    };
  }, [polling]);

  const press = async () => {
    setBanner("");
    action.current = true;
    if (state === "connected" || state === "reconnecting") {
      setState("disconnecting");
      try {
        await call("Disconnect");
      } catch (e) {
        if (mounted.current) setBanner(failureText(e, t("main.disconnectFailed")));
      }
    } else {
      if (regionId === 0 && customId === "") {
        action.current = false;
        setBanner(t("main.selectLocationFirst"));
        return;
      }
      setState("connecting");
      try {
        if (customId !== "") await call("ConnectCustomServer", customId);
        else await call("Connect", regionId);
      } catch (e) {
        if (mounted.current) {
          setBanner(localizeNative(failureText(e, t("main.connectionFailed")), t));
          setState("disconnected");
        }
      }
    }
    action.current = false;
  };

  // What the live region says on each change: the state in words, not the server's name.
  const announced = state === "disconnected" ? t("a11y.disconnected") : state === "connected" ? t("main.connected") : t(statusLabelKey(state)!);
  const key = statusLabelKey(state);
  const label =
    state === "disconnected" ? selectedName || t("main.tapToConnect")
    : state === "connected" ? serverName || t("main.connected")
    : t(key!);
  const labelClass = state === "connected" ? "primary" : state === "error" ? "error" : "muted";
  const connected = state === "connected";

  return (
    <div className="home">
      <div className="home-dots" />
      <div className="home-top">
        <h1 className="logo-heading"><Logo full height={36} /></h1>
        <div className={`home-status ${labelClass}`} data-testid="status">{label}</div>
        <div className="sr-only" role="status" data-testid="announce">{announced}</div>
        <ReconnectTries state={state} triesLeft={reconnect.triesLeft} />
        <BlockedNotice state={state} blocked={reconnect.blocked} />
        {connected && (
          <div className="home-ip" data-testid="ip">
            {ip ? `${t("main.ip")}: ${ip}` : <span className="pulse checking">{t("main.checkingIP")}</span>}
          </div>
        )}
      </div>
      <div className="home-middle">
        <PowerButton state={state} onPress={press} />
      </div>
      <div className={`home-panel${connected ? " shown" : ""}`} data-testid="panel" aria-hidden={!connected}>
        <div className="panel-label">{t("main.duration")}</div>
        <div className="panel-duration" data-testid="duration">{formatDuration(duration)}</div>
        <div className="panel-traffic">
          <span><ArrowDownIcon size={12} className="primary" role="img" aria-label="↓" aria-hidden={false} /><b data-testid="down">{formatBytes(bytesDown)}</b></span>
          <span><ArrowUpIcon size={12} className="primary up" role="img" aria-label="↑" aria-hidden={false} /><b data-testid="up">{formatBytes(bytesUp)}</b></span>
        </div>
        <div className="panel-dns" data-testid="dns" data-dns={dns}>
          {dns === "testing" && <span className="pulse dns-testing">DNS Leak Test...</span>}
          {dns === "protected" && <><span className="dns-dot ok" /><span className="dns-text ok">{t("main.dnsProtected")}</span></>}
          {dns === "failed" && <><span className="dns-dot bad" /><span className="dns-text bad">{t("main.dnsCheckFailed")}</span></>}
        </div>
      </div>
      {regionId === 0 && customId === "" && state === "disconnected" && (
        <div className="home-hint" data-testid="hint">{t("main.selectLocation")}</div>
      )}
      {banner !== "" && <div className="banner" data-testid="banner" role="alert">{banner}</div>}
      {updateOpen && <UpdateDialog version={updateVersion} onClose={() => setUpdateOpen(false)} />}
    </div>
  );
}

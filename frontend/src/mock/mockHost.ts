// A stand-in back end for development and tests: speaks the host's JSON protocol with scripted
// state. Behaviour comes from URL query parameters or window.__nuoMock set before the page loads.
import { defaultRegions, type MockRegion } from "./regions";

export interface MockConfig {
  loggedIn: boolean;
  twofa: string | null; // offered factors after "2fa_required:", null for none
  loginError: string;
  sendCodeError: string;
  theme: string;
  themeError: boolean;
  connected: boolean;
  startDuration: number;
  connectDelay: number;
  connectError: string; // refused connect: the call fails
  tunnelError: string; // accepted connect that later fails
  statusWarning: string; // status error while connected (kill switch warning)
  disconnectError: string;
  ip: string;
  ipAfter: number; // CheckIP answers empty this many times first
  dnsOk: boolean;
  locationsError: string;
  regions: MockRegion[];
  pins: string;
  selectedId: number;
  selectedName: string;
  customId: string;
  customServers: { id: string; name: string; address: string; accessUrl: string }[];
  user: Record<string, unknown> | null;
  killSwitch: boolean;
  installError: string;
  diagnosticsError: string; // SaveDiagnostics fails with this text
  clipboard: string;
  clipboardError: boolean;
  latency: number;
  // Automatic reconnect: the setting, how many attempts fail before one succeeds (5 or more:
  // it gives up), and the time between steps; 0 waits for __nuoMockCtl.stepReconnect().
  autoReconnect: boolean;
  reconnectFailures: number;
  reconnectStepMs: number;
  // Leak test: the report RunLeakTest answers, after leakDelay ms.
  leakReport: Record<string, unknown> | null;
  leakDelay: number;
}

const defaults: MockConfig = {
  loggedIn: false,
  twofa: null,
  loginError: "",
  sendCodeError: "",
  theme: "system",
  themeError: false,
  connected: false,
  startDuration: 0,
  connectDelay: 1200,
  connectError: "",
  tunnelError: "",
  statusWarning: "",
  disconnectError: "",
  ip: "203.0.113.7",
  ipAfter: 0,
  dnsOk: true,
  locationsError: "",
  regions: defaultRegions,
  pins: "",
  selectedId: 0,
  selectedName: "",
  customId: "",
  customServers: [],
  user: {
    userId: 7,
    email: "user@example.com",
    balance: 12.5,
    isAppTwoFactor: false,
    isEmailTwoFactor: false,
    isAutoRenewal: false,
    picture: "",
    subscriptionType: "premium",
    subscriptionExpiresAt: "2027-03-14T00:00:00Z",
    period: 1,
    periodType: "month",
    isTrial: false,
    daysLeft: 20,
  },
  killSwitch: false,
  installError: "",
  diagnosticsError: "",
  clipboard: "",
  clipboardError: false,
  latency: 30,
  autoReconnect: true,
  reconnectFailures: 0,
  reconnectStepMs: 600,
  leakReport: {
    verdict: "clean", connected: true, exitAddresses: ["203.0.113.20"], exitAgree: true,
    resolversSeen: ["203.0.113.53"], systemResolvers: [{ address: "1.1.1.1", path: "tunnel" }],
    dnsLeak: false, ipv6: "blocked", killSwitch: true, killSwitchBlocking: true,
  },
  leakDelay: 400,
};

declare global {
  interface Window {
    __nuoMock?: Partial<MockConfig>;
    __nuoMockCtl?: MockControl;
  }
}

export interface MockControl {
  calls: { method: string; args: unknown[] }[];
  shell: string[];
  config: MockConfig;
  emit(event: string, data?: unknown): void;
  // A tunnel program ends on its own while connected.
  drop(): void;
  // The next reconnect attempt, when reconnectStepMs is 0.
  stepReconnect(): void;
}

function fromQuery(): Partial<MockConfig> {
  const out: Record<string, unknown> = {};
  new URLSearchParams(window.location.search).forEach((value, key) => {
    if (!(key in defaults)) return;
    const kind = typeof defaults[key as keyof MockConfig];
    if (kind === "boolean") out[key] = value === "1" || value === "true";
    else if (kind === "number") out[key] = Number(value);
    else if (kind === "string" || key === "twofa") out[key] = value;
    else out[key] = JSON.parse(value);
  });
  return out as Partial<MockConfig>;
}

export function parseServerName(link: string): string {
  if (!link.startsWith("vless://")) return "";
  try {
    const u = new URL(link.replace(/^vless:/, "http:"));
    if (u.hash.length > 1) return decodeURIComponent(u.hash.slice(1));
    return u.searchParams.get("sni") || u.hostname;
  } catch {
    return "";
  }
}

export function installMockHost(): void {
  const cfg: MockConfig = { ...defaults, ...fromQuery(), ...(window.__nuoMock ?? {}) };
  const ctl: MockControl = { calls: [], shell: [], config: cfg, emit,
    drop: () => drop(), stepReconnect: () => reconnectStep() };
  window.__nuoMockCtl = ctl;

  let loggedIn = cfg.loggedIn;
  let pendingLogin = false;
  let theme = cfg.theme;
  let state = cfg.connected ? "connected" : "disconnected";
  let serverName = cfg.connected ? "Germany" : "";
  let connectedAt = cfg.connected ? Date.now() - cfg.startDuration * 1000 : 0;
  let statusError = cfg.connected ? cfg.statusWarning : "";
  let ipCalls = 0;
  let nextCustom = 1;

  function emit(event: string, data?: unknown) {
    window.__nuoReceive?.(JSON.stringify(data === undefined ? { event } : { event, data }));
  }
  // Events of the back end's own work arrive as late as the answers do.
  function emitLater(event: string, data?: unknown) {
    setTimeout(() => emit(event, data), cfg.latency);
  }

  function status() {
    const secs = state === "connected" ? Math.floor((Date.now() - connectedAt) / 1000) : 0;
    return {
      state,
      serverName: state === "disconnected" ? "" : serverName,
      serverIP: state === "connected" ? "198.51.100.20" : "",
      duration: secs,
      bytesUp: secs * 21000,
      bytesDown: secs * 153600,
      error: statusError,
      reconnectTriesLeft: state === "reconnecting" ? triesLeft : 0,
      blocked,
    };
  }

  // ---- automatic reconnect ----
  let triesLeft = 0;
  let blocked = false;
  let reconnectTimer = 0;
  let reconnectStep = () => {};
  function tellReconnect() {
    emitLater("vpn:state", state);
    emitLater("vpn:reconnect", { triesLeft: state === "reconnecting" ? triesLeft : 0, blocked });
    if (state === "error") emitLater("vpn:error", statusError);
  }
  function stopReconnect() {
    window.clearTimeout(reconnectTimer);
    triesLeft = 0;
  }
  function drop() {
    if (state !== "connected") return;
    blocked = cfg.killSwitch;
    statusError = "xray process exited unexpectedly";
    if (!cfg.autoReconnect) {
      state = "error";
      tellReconnect();
      return;
    }
    state = "reconnecting";
    triesLeft = 5;
    let failures = 0;
    const step = () => {
      if (state !== "reconnecting") return;
      if (failures < cfg.reconnectFailures) {
        failures++;
        statusError = "Failed to start xray: fake program refused to start";
        if (--triesLeft === 0) {
          state = "error";
          statusError = "Reconnect failed: " + statusError;
        } else {
          schedule();
        }
      } else {
        state = "connected";
        connectedAt = Date.now();
        statusError = "";
        blocked = false;
        triesLeft = 0;
      }
      tellReconnect();
    };
    const schedule = () => {
      if (cfg.reconnectStepMs > 0) reconnectTimer = window.setTimeout(step, cfg.reconnectStepMs);
    };
    reconnectStep = step;
    tellReconnect();
    schedule();
  }


  function startTunnel(name: string) {
    stopReconnect();
    state = "connecting";
    serverName = name;
    statusError = "";
    emitLater("vpn:state", "connecting");
    setTimeout(() => {
      if (state !== "connecting") return;
      if (cfg.tunnelError) {
        state = "error";
        statusError = cfg.tunnelError;
        emitLater("vpn:state", "error");
        emitLater("vpn:error", cfg.tunnelError);
        return;
      }
      state = "connected";
      connectedAt = Date.now();
      statusError = cfg.statusWarning;
      blocked = false;
      emitLater("vpn:state", "connected");
    }, cfg.connectDelay);
  }

  function loginSuccess() {
    loggedIn = true;
    pendingLogin = false;
    emitLater("auth:loggedin", true);
    return cfg.user;
  }

  type Fn = (...args: any[]) => unknown;
  const fail = (text: string): never => {
    throw text;
  };
  const methods: Record<string, Fn> = {
    Login: (email: string, password: string) => {
      if (cfg.loginError) fail(cfg.loginError);
      if (!email || !password) fail("Email or password is incorrect");
      if (cfg.twofa !== null) {
        pendingLogin = true;
        fail("2fa_required:" + cfg.twofa);
      }
      return loginSuccess();
    },
    SendEmailCode: () => {
      if (!pendingLogin) fail("no pending login");
      if (cfg.sendCodeError) fail(cfg.sendCodeError);
      return null;
    },
    Verify2FA: (code: string) => {
      if (/^0+$/.test(code)) fail("Invalid verification code");
      return loginSuccess();
    },
    Logout: () => {
      loggedIn = false;
      emitLater("auth:loggedin", false);
      return null;
    },
    IsLoggedIn: () => loggedIn,
    GetUser: () => (loggedIn ? cfg.user : null),
    GetLocations: () => {
      if (cfg.locationsError) fail(cfg.locationsError);
      return cfg.regions;
    },
    GetPinnedRegions: () => cfg.pins,
    SetPinnedRegions: (value: string) => {
      cfg.pins = value;
      return null;
    },
    GetSelectedLocationID: () => cfg.selectedId,
    SetSelectedLocationID: (id: number) => {
      cfg.selectedId = id;
      cfg.customId = "";
      return null;
    },
    GetSelectedLocationName: () => cfg.selectedName || serverName,
    SetSelectedLocationName: (name: string) => {
      cfg.selectedName = name;
      return null;
    },
    GetCustomServerID: () => cfg.customId,
    SelectCustomServer: (id: string) => {
      const s = cfg.customServers.find((c) => c.id === id);
      if (!s) return null;
      cfg.customId = id;
      cfg.selectedId = 0;
      cfg.selectedName = s.name;
      return null;
    },
    GetCustomServers: () => cfg.customServers,
    AddCustomServer: (name: string, link: string) => {
      if (!parseServerName(link)) fail("invalid connection string: unsupported link");
      const address = new URL(link.replace(/^vless:/, "http:")).hostname;
      const server = { id: `00000000-0000-4000-8000-${String(nextCustom++).padStart(12, "0")}`, name, address, accessUrl: link };
      cfg.customServers = [...cfg.customServers, server];
      return server;
    },
    RemoveCustomServer: (id: string) => {
      cfg.customServers = cfg.customServers.filter((c) => c.id !== id);
      if (cfg.customId === id) cfg.customId = "";
      return null;
    },
    ParseServerName: (link: string) => parseServerName(link),
    Connect: (regionId: number) => {
      if (cfg.connectError) {
        emitLater("vpn:state", "connecting");
        emitLater("vpn:state", "error");
        emitLater("vpn:error", cfg.connectError);
        fail(cfg.connectError);
      }
      const region = cfg.regions.find((r) => r.id === regionId);
      if (!region) fail("Failed to get connection: region not found");
      startTunnel(region!.name);
      return null;
    },
    ConnectCustomServer: (id: string) => {
      const s = cfg.customServers.find((c) => c.id === id);
      if (!s) fail("custom server not found");
      startTunnel(s!.name);
      return null;
    },
    Disconnect: async () => {
      if (cfg.disconnectError) fail(cfg.disconnectError);
      if (state === "disconnected") return null;
      stopReconnect();
      blocked = false;
      state = "disconnecting";
      emitLater("vpn:state", "disconnecting");
      await new Promise((r) => setTimeout(r, 300));
      state = "disconnected";
      statusError = "";
      emitLater("vpn:state", "disconnected");
      return null;
    },
    GetVPNStatus: () => status(),
    GetKillSwitch: () => cfg.killSwitch,
    SetKillSwitch: (on: boolean) => {
      cfg.killSwitch = on;
      if (!on && blocked) {
        blocked = false;
        emitLater("vpn:reconnect", { triesLeft: state === "reconnecting" ? triesLeft : 0, blocked });
      }
      return null;
    },
    GetAutoReconnect: () => cfg.autoReconnect,
    SetAutoReconnect: (on: boolean) => {
      cfg.autoReconnect = on;
      return null;
    },
    GetTheme: () => {
      if (cfg.themeError) fail("settings unavailable");
      return theme;
    },
    SetTheme: (value: string) => {
      theme = value;
      return null;
    },
    CheckIP: () => (++ipCalls > cfg.ipAfter ? cfg.ip : ""),
    CheckDNSLeak: () =>
      cfg.dnsOk
        ? { ok: true, resolverIP: "1.1.1.1", message: "" }
        : { ok: false, resolverIP: "192.0.2.53", message: "resolver outside the tunnel" },
    CheckForUpdate: () => null,
    DismissUpdate: () => null,
    InstallUpdate: () => (cfg.installError ? fail(cfg.installError) : null),
    GetAppVersion: () => "3.0.0",
    OpenHelp: () => null,
    OpenBuySubscription: () => null,
    // Diagnostics.
    SaveDiagnostics: () =>
      cfg.diagnosticsError ? fail(cfg.diagnosticsError) : "/home/ann/Downloads/nuo-vpn-diagnostics-20261215-101725Z.zip",
    // Leak test.
    RunLeakTest: async () => {
      await new Promise((r) => setTimeout(r, cfg.leakDelay));
      return cfg.leakReport;
    },
  };

  const shellServices: Record<string, () => unknown> = {
    hide: () => null,
    minimise: () => null,
    startDrag: () => null,
    clipboardRead: () => (cfg.clipboardError ? fail("clipboard unavailable") : cfg.clipboard),
  };

  window.__nuoHost = {
    post(jsonText: string) {
      const req = JSON.parse(jsonText) as { id: number; method?: string; args?: unknown[]; shell?: string };
      const answer = (msg: object) =>
        setTimeout(() => window.__nuoReceive?.(JSON.stringify({ id: req.id, ...msg })), cfg.latency);
      let fn: (() => unknown) | undefined;
      if (req.shell !== undefined) {
        ctl.shell.push(req.shell);
        fn = shellServices[req.shell];
      } else {
        ctl.calls.push({ method: req.method!, args: req.args ?? [] });
        const m = methods[req.method!];
        if (m) fn = () => m(...(req.args ?? []));
      }
      if (!fn) {
        answer({ error: `unknown method ${req.method ?? req.shell}` });
        return;
      }
      Promise.resolve()
        .then(fn)
        .then(
          (result) => answer({ result: result ?? null }),
          (error) => answer({ error: String(error) }),
        );
    },
  };
}

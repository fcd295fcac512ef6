import { call } from "../bridge";

export type DnsIndicator = "idle" | "testing" | "protected" | "failed";

// Lives for the whole page so that a tab switch neither repeats nor loses the network checks.
export const netCheckCache = {
  ip: "",
  dns: "idle" as DnsIndicator,
  dnsChecked: false,
  ipChecking: false,
  dnsChecking: false,
  clear() {
    this.ip = "";
    this.dns = "idle";
    this.dnsChecked = false;
    this.ipChecking = false;
    this.dnsChecking = false;
  },
};

export interface CheckScreen {
  alive(): boolean;
  showIp(ip: string): void;
  showDns(dns: DnsIndicator): void;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function runIpCheck(screen: CheckScreen): Promise<void> {
  const c = netCheckCache;
  if (c.ip !== "" || c.ipChecking) return;
  c.ipChecking = true;
  for (let attempt = 0; attempt < 4; attempt++) {
    if (!screen.alive()) {
      c.ipChecking = false;
      return;
    }
    try {
      const ip = await call<string>("CheckIP");
      if (typeof ip === "string" && ip !== "") {
        c.ip = ip;
        c.ipChecking = false;
        if (screen.alive()) screen.showIp(ip);
        return;
      }
    } catch {
      // counts as an empty answer
    }
    await sleep(2500);
  }
  c.ipChecking = false;
}

// Three attempts; when none answers ok the indicator says so instead of claiming protection.
export async function runDnsCheck(screen: CheckScreen): Promise<void> {
  const c = netCheckCache;
  if (c.dnsChecked || c.dnsChecking) return;
  c.dnsChecking = true;
  c.dnsChecked = true;
  c.dns = "testing";
  if (screen.alive()) screen.showDns("testing");
  for (let attempt = 0; attempt < 3; attempt++) {
    if (!screen.alive()) {
      c.dnsChecking = false;
      c.dnsChecked = false;
      return;
    }
    try {
      const result = await call<{ ok?: boolean } | null>("CheckDNSLeak");
      if (result?.ok === true) {
        c.dns = "protected";
        c.dnsChecking = false;
        if (screen.alive()) screen.showDns("protected");
        return;
      }
    } catch {
      // a failed attempt
    }
    if (attempt < 2) await sleep(3000);
  }
  c.dns = "failed";
  c.dnsChecking = false;
  if (screen.alive()) screen.showDns("failed");
}

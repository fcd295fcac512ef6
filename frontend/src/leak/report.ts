// The leak test's report as the back end sends it, and how the page words it.
export interface SystemResolver {
  address: string;
  path: "tunnel" | "outside" | "local" | "unreachable";
}

export interface LeakReport {
  verdict: "clean" | "dnsLeak" | "ipv6Open" | "dnsAndIPv6Leak" | "notConnected" | "blocked" | "noExitAddress";
  connected: boolean;
  exitAddresses: string[];
  exitAgree: boolean;
  resolversSeen: string[];
  systemResolvers: SystemResolver[];
  dnsLeak: boolean;
  ipv6: "blocked" | "open" | "none";  // blocked by us, gets out, absent
  killSwitch: boolean;
  killSwitchBlocking: boolean;
}

const knownVerdicts = ["clean", "dnsLeak", "ipv6Open", "dnsAndIPv6Leak", "notConnected", "blocked", "noExitAddress"];

// A report this page can show: a verdict it knows and the lists it reads.
export function isLeakReport(value: unknown): value is LeakReport {
  const r = value as LeakReport | null;
  return typeof r === "object" && r !== null && knownVerdicts.includes(r.verdict) && Array.isArray(r.exitAddresses) &&
    Array.isArray(r.resolversSeen) && Array.isArray(r.systemResolvers);
}

// The dictionary key of the verdict's sentence; anything but a report reads as a test that could not run.
export function verdictKey(report: LeakReport | null): string {
  return report ? `leakTest.verdict.${report.verdict}` : "leakTest.verdict.failed";
}

// Only "clean" is good news; a block without a tunnel protects but is no connection.
export function verdictTone(report: LeakReport | null): "good" | "warn" | "bad" {
  if (report?.verdict === "clean") return "good";
  if (report?.verdict === "blocked" || report?.verdict === "noExitAddress") return "warn";
  return "bad";
}

// The dictionary key of the IPv6 line; a value this page does not know reads as unknown.
export function ipv6Key(report: LeakReport): string {
  switch (report.ipv6) {
    case "blocked": return "leakTest.ipv6Blocked";
    case "open": return "leakTest.ipv6Open";
    case "none": return "leakTest.ipv6None";
    default: return "leakTest.unknown";
  }
}

// The system's resolvers that carry the leak, for the DNS line.
export function outsideResolvers(report: LeakReport): string[] {
  return report.systemResolvers.filter((r) => r.path === "outside").map((r) => r.address);
}

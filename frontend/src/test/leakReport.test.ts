import { describe, expect, it } from "vitest";
import { dictionaries } from "../i18n/dict";
import { translate } from "../i18n/t";
import { ipv6Key, type LeakReport } from "../leak/report";

const report = (ipv6: string) => ({ ipv6 }) as unknown as LeakReport;

describe("the leak report's IPv6 line", () => {
  it.each([
    ["en", "blocked", "Blocked by NUO VPN"],
    ["en", "open", "Open"],
    ["en", "none", "No IPv6"],
    ["ru", "blocked", "Заблокирован NUO VPN"],
    ["ru", "open", "Открыт"],
    ["ru", "none", "Нет IPv6"],
    ["en", "somethingNew", "Unknown"],
  ] as const)("%s %s", (lang, ipv6, want) => {
    expect(translate(dictionaries[lang], ipv6Key(report(ipv6)))).toBe(want);
  });
});

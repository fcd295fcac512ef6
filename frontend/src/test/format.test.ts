import { describe, expect, it } from "vitest";
import { formatBytes, formatDuration } from "../home/format";
import { codeLength, filterCode, isNetworkFailure, offeredFactors } from "../signin/rules";
import { subscriptionColour, subscriptionText, type User } from "../profile/subscription";
import { translate } from "../i18n/t";
import { en } from "../i18n/dict";

describe("formatDuration", () => {
  it.each([
    [0, "00:00:00"],
    [59, "00:00:59"],
    [3725, "01:02:05"],
    [86399, "23:59:59"],
    [360000, "100:00:00"],
  ])("%i s", (s, want) => expect(formatDuration(s)).toBe(want));
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [1073741823, "1024.0 MB"],
    [1073741824, "1.00 GB"],
    [1610612736, "1.50 GB"],
  ])("%i", (n, want) => expect(formatBytes(n)).toBe(want));
});

describe("sign-in rules", () => {
  it.each([
    ["Post: network_error", true],
    ["all retries exhausted", true],
    ["remote error: TLS handshake failure", true],
    ["dial tcp 127.0.0.1:1: connection refused", true],
    ["lookup api: no such host", true],
    ["Connection refused", false],
    ["Email or password is incorrect", false],
  ])("network marker in %s", (message, want) => expect(isNetworkFailure(message)).toBe(want));

  it.each([
    ["2fa_required:email", ["email"]],
    ["2fa_required:app", ["app"]],
    ["2fa_required:app,email", ["email", "app"]],
    ["2fa_required:", ["email", "app"]],
    ["2fa_required", ["email", "app"]],
    ["login: 2fa_required:email", ["email"]],
    ["2fa_required:x:app", ["app"]],
  ])("factors of %s", (message, want) => expect(offeredFactors(message)).toEqual(want));

  it.each([
    ["12a34", "email", "1234"],
    ["1 2-3", "app", "123"],
    ["123456789", "app", "123456"],
    ["123456789", "email", "1234"],
    ["١٢٣٤", "email", ""],
  ] as const)("code %s for %s", (text, factor, want) => {
    expect(filterCode(text, factor)).toBe(want);
    expect(want.length).toBeLessThanOrEqual(codeLength(factor));
  });
});

describe("subscription", () => {
  const t = (key: string, params?: Record<string, string | number>) => translate(en, key, params);
  const user = (u: Partial<User>): User => ({
    email: "a@b", balance: 0, isTrial: false, daysLeft: 20, subscriptionExpiresAt: "2027-03-14T00:00:00Z", ...u,
  });
  it.each([
    [null, "", "var(--nuo-muted)"],
    [user({}), "Active till 14 Mar 2027", "var(--nuo-primary)"],
    [user({ daysLeft: 15 }), "Active till 14 Mar 2027", "var(--nuo-primary)"],
    [user({ daysLeft: 14 }), "Active till 14 Mar 2027", "#facc15"],
    [user({ daysLeft: 10, subscriptionExpiresAt: "" }), "Active", "#facc15"],
    [user({ daysLeft: 3 }), "Active till 14 Mar 2027", "#fb923c"],
    [user({ daysLeft: 2, subscriptionExpiresAt: "soon" }), "Active till soon", "#fb923c"],
    [user({ daysLeft: 0 }), "Expired", "var(--nuo-error)"],
    [user({ daysLeft: -4, isTrial: true }), "Expired", "var(--nuo-error)"],
    [user({ daysLeft: 5, isTrial: true }), "Trial", "#facc15"],
  ])("%o", (u, text, colour) => {
    expect(subscriptionText(u, t, "en-GB")).toBe(text);
    expect(subscriptionColour(u)).toBe(colour);
  });
});

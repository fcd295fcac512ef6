import { describe, expect, it } from "vitest";
import { dictionaries, en, ru, type Dict } from "../i18n/dict";
import { initialLang, translate } from "../i18n/t";
import { failureText } from "../failure";
import { localizeNative } from "../home/nativeText";

describe("translate", () => {
  it.each([
    ["en", "nav.home", undefined, "Home"],
    ["ru", "nav.home", undefined, "Главная"],
    ["en", "update.message", { version: "3.1.0" }, "Version 3.1.0 is ready to install."],
    ["ru", "update.message", { version: "3.1.0" }, "Версия 3.1.0 готова к установке."],
    ["en", "update.message", { other: "x" }, "Version {{version}} is ready to install."],
    ["en", "login.twoFA.resendIn", { sec: 60 }, "Resend in 60s"],
    ["en", "login.twoFA", undefined, "login.twoFA"],
    ["ru", "no.such.key", undefined, "no.such.key"],
    ["en", "nav.home.deeper", undefined, "nav.home.deeper"],
    ["en", "main.dnsCheckFailed", undefined, "DNS check failed"],
    ["ru", "main.dnsCheckFailed", undefined, "Проверка DNS не удалась"],
    ["en", "resilience.triesLeft", { n: 3 }, "Tries left: 3"],
    ["ru", "resilience.triesLeft", { n: 3 }, "Осталось попыток: 3"],
  ] as const)("%s %s", (lang, key, params, want) => {
    expect(translate(dictionaries[lang], key, params)).toBe(want);
  });

  it("replaces every occurrence and leaves unknown placeholders", () => {
    const dict: Dict = { a: "{{x}}-{{x}} {{y}}" };
    expect(translate(dict, "a", { x: 1 })).toBe("1-1 {{y}}");
  });

  it("never falls back to the other language", () => {
    expect(translate({ nav: {} }, "nav.home")).toBe("nav.home");
  });

  it("keeps both dictionaries in the same shape", () => {
    const keys = (d: Dict, prefix = ""): string[] =>
      Object.entries(d).flatMap(([k, v]) => (typeof v === "string" ? [prefix + k] : keys(v, `${prefix}${k}.`)));
    expect(keys(ru)).toEqual(keys(en));
  });
});

describe("initialLang", () => {
  it.each([
    ["ru", "en-US", "ru"],
    ["en", "ru-RU", "en"],
    ["de", "ru-RU", "ru"],
    ["de", "uk-UA", "en"],
    [null, "ru", "ru"],
    [null, undefined, "en"],
  ] as const)("stored %s, tag %s", (stored, tag, want) => {
    expect(initialLang(() => stored, tag)).toBe(want);
  });

  it("treats an unreadable store as empty", () => {
    const broken = () => {
      throw new Error("denied");
    };
    expect(initialLang(broken, "ru-RU")).toBe("ru");
  });
});

describe("failureText", () => {
  it.each([
    ["Email or password is incorrect", "Email or password is incorrect"],
    [new Error("boom"), "boom"],
    ["", "fallback"],
    [null, "fallback"],
    [{ message: 7 }, "fallback"],
  ])("%o", (failure, want) => {
    expect(failureText(failure, "fallback")).toBe(want);
  });
});

describe("localizeNative", () => {
  it.each([
    ["en", "The VPN server does not respond", "The VPN server does not respond"],
    ["ru", "The VPN server does not respond: no DNS answer: End of file", "VPN-сервер не отвечает"],
    ["ru", "The VPN server stopped responding", "VPN-сервер перестал отвечать"],
    ["ru", "The VPN server does not respond at all", "The VPN server does not respond at all"],
    ["ru", "TUN interface did not appear", "TUN interface did not appear"],
    ["ru", "Reconnect failed: The VPN server does not respond", "Переподключение не удалось: VPN-сервер не отвечает"],
    ["en", "Reconnect failed: The VPN server does not respond", "Reconnect failed: The VPN server does not respond"],
    ["ru", "Reconnect failed: xray process exited unexpectedly", "Reconnect failed: xray process exited unexpectedly"],
  ] as const)("%s %s", (lang, text, want) => {
    expect(localizeNative(text, (key, params) => translate(dictionaries[lang], key, params))).toBe(want);
  });
});

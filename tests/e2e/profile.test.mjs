import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { calls, colourOf, openPage, serverAndBrowser, shot, signedInPage } from "./harness.mjs";

const env = serverAndBrowser();

const baseUser = {
  userId: 1, email: "ann@example.com", balance: 0, isTrial: false, daysLeft: 20,
  subscriptionExpiresAt: "2027-03-14T00:00:00Z", isAppTwoFactor: false, isEmailTwoFactor: false,
};

async function openProfile(mock = {}, opts = {}) {
  const r = await signedInPage(env.browser, env.server.url, mock, opts);
  await r.page.locator('[data-tab="profile"]').click();
  await r.page.getByTestId("kill-switch").waitFor();
  return r;
}

describe("profile", () => {
  const green = "linear-gradient(90deg, rgb(52, 211, 153), rgb(5, 150, 105))";
  const blue = "linear-gradient(90deg, rgb(96, 165, 250), rgb(37, 99, 235))";
  const cases = [
    [{ daysLeft: 20 }, "Active till 14 Mar 2027", "rgb(78, 204, 163)", "Extend ↗", blue],
    [{ daysLeft: 10 }, "Active till 14 Mar 2027", "rgb(250, 204, 21)", "Extend ↗", blue],
    [{ daysLeft: 2, subscriptionExpiresAt: "" }, "Active", "rgb(251, 146, 60)", "Extend ↗", blue],
    [{ daysLeft: 0 }, "Expired", "rgb(231, 76, 60)", "Extend ↗", blue],
    [{ daysLeft: 5, isTrial: true }, "Trial", "rgb(250, 204, 21)", "Buy subscription ↗", green],
    [{ daysLeft: 0, isTrial: true }, "Expired", "rgb(231, 76, 60)", "Buy subscription ↗", green],
  ];
  for (const [user, text, colour, buy, gradient] of cases) {
    test(`subscription ${JSON.stringify(user)}`, async () => {
      const { page, context } = await openProfile({ user: { ...baseUser, ...user } }, { locale: "en-GB" });
      const sub = page.getByTestId("subscription");
      await sub.getByText(text, { exact: true }).waitFor();
      assert.equal(await colourOf(sub), colour);
      const button = page.getByTestId("buy");
      assert.equal(await button.textContent(), buy);
      assert.equal(await button.evaluate((el) => getComputedStyle(el).backgroundImage), gradient);
      assert.equal(await page.getByTestId("balance").count(), 0, "no balance row at 0");
      await button.click();
      await page.waitForTimeout(100);
      assert.equal((await calls(page, "OpenBuySubscription")).length, 1);
      await context.close();
    });
  }

  test("balance, no account record, kill switch", async () => {
    const { page, context } = await openProfile({ user: { ...baseUser, balance: 12.5 } });
    await page.getByTestId("balance").getByText("$12.50").waitFor();
    const sw = page.getByTestId("kill-switch");
    await sw.click();
    assert.equal(await sw.getAttribute("aria-checked"), "true");
    await page.waitForTimeout(100);
    assert.deepEqual(await calls(page, "SetKillSwitch"), [[true]]);
    await context.close();

    const r = await openProfile({ user: null });
    await r.page.waitForTimeout(200);
    assert.equal(await r.page.getByTestId("email-value").textContent(), "...");
    assert.equal(await r.page.getByTestId("subscription").textContent(), "");
    assert.equal(await r.page.getByTestId("buy").count(), 0);
    await r.context.close();
  });

  test("theme: light, then system following the emulated preference without a call", async () => {
    const { page, context } = await openProfile({ theme: "dark" });
    const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await page.locator('[data-mode="light"]').click();
    assert.equal(await theme(), "light");
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--nuo-bg").trim()), "#f5f7fa");
    await page.emulateMedia({ colorScheme: "dark" });
    await page.locator('[data-mode="system"]').click();
    assert.equal(await theme(), "dark");
    assert.equal(await page.locator(".theme-btn.active").getAttribute("data-mode"), "system");
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    await page.waitForTimeout(100);
    assert.deepEqual(await calls(page, "SetTheme"), [["light"], ["system"]]);
    await context.close();
  });

  for (const [stored, scheme, want] of [["system", "light", "light"], ["nonsense", "light", "dark"], ["light", "dark", "light"]]) {
    test(`theme at start: stored ${stored} on a ${scheme} machine gives ${want}`, async () => {
      const { page, context } = await openPage(env.browser, env.server.url, { mock: { theme: stored }, colorScheme: scheme });
      await page.waitForFunction((w) => document.documentElement.dataset.theme === w, want);
      await context.close();
    });
  }

  test("language: the web view's tag, the toggle, and the stored choice after a reload", async () => {
    const { page, context } = await openProfile({}, { locale: "ru-RU" });
    await page.getByText("Настройки").waitFor();
    const toggle = page.getByTestId("lang-toggle");
    assert.equal(await toggle.getAttribute("title"), "Switch to English");
    await toggle.click();
    await page.getByText("Kill Switch").waitFor();
    assert.equal(await page.locator('[data-tab="profile"]').textContent(), "Profile");
    assert.equal(await toggle.getAttribute("title"), "Переключить на русский");
    await page.reload();
    await page.locator('[data-tab="main"]').getByText("Home").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("nuo-lang")), "en");
    await context.close();

    const other = await openPage(env.browser, env.server.url, { locale: "uk-UA", storage: { "nuo-lang": "de" } });
    await other.page.getByText("Secure. Fast. Private.").waitFor();
    await other.context.close();
  });

  test("sign-out shows the sign-in layout; signing in again returns to the profile tab", async () => {
    const { page, context } = await openProfile();
    const logout = page.getByTestId("logout");
    await logout.click();
    await page.getByTestId("email").waitFor();
    assert.equal((await calls(page, "Logout")).length, 1);
    await page.getByTestId("email").fill("ann@example.com");
    await page.getByTestId("password").fill("pw");
    await page.getByTestId("signin").click();
    await page.getByTestId("kill-switch").waitFor();
    assert.equal(await page.locator(".nav-btn.active").getAttribute("data-tab"), "profile");
    await context.close();
  });

  test("sign-out stays disabled while the back end works", async () => {
    const { page, context } = await openProfile();
    await page.evaluate(() => { window.__nuoMockCtl.config.latency = 2000; });  // a slow back end from here on
    const logout = page.getByTestId("logout");
    await logout.click();
    assert.equal(await logout.textContent(), "Logging out...");
    assert.equal(await logout.isDisabled(), true);
    await page.getByTestId("email").waitFor();
    assert.equal((await calls(page, "Logout")).length, 1);
    await context.close();
  });

  test("a screen that fails to draw shows the error screen; Disconnect VPN disconnects and reloads", async () => {
    const { page, context } = await signedInPage(env.browser, env.server.url, { user: { ...baseUser, email: { broken: true } }, connected: true });
    await page.locator('[data-tab="profile"]').click();
    const screen = page.getByTestId("error-screen");
    await screen.getByText("Something went wrong").waitFor();
    assert.match(await screen.locator(".error-text").textContent(), /React error #31/);
    await page.evaluate(() =>
      addEventListener("beforeunload", () =>
        sessionStorage.setItem("calls-before-reload", JSON.stringify(window.__nuoMockCtl.calls.map((c) => c.method)))));
    await screen.getByRole("button", { name: "Disconnect VPN" }).click();
    await page.locator(".navbar").waitFor();
    assert.equal(await page.getByTestId("error-screen").count(), 0, "the page started again");
    const before = JSON.parse(await page.evaluate(() => sessionStorage.getItem("calls-before-reload")));
    assert.equal(before.at(-1), "Disconnect");
    await context.close();
  });

  test("save diagnostics: where the file went, or why not, in both languages", async () => {
    const { page, context } = await openProfile();
    const button = page.getByTestId("save-diagnostics");
    assert.equal(await button.textContent(), "Save diagnostics");
    await button.click();
    const result = page.getByTestId("diagnostics-result");
    await result.getByText("Saved to /home/ann/Downloads/nuo-vpn-diagnostics-20261215-101725Z.zip").waitFor();
    assert.equal((await calls(page, "SaveDiagnostics")).length, 1);
    await shot(page, "profile-diagnostics-saved-en");
    await context.close();

    const r = await openProfile({ diagnosticsError: "diagnostics: open /home/ann/Downloads/x.zip: Permission denied" },
      { locale: "ru-RU" });
    const ru = r.page.getByTestId("save-diagnostics");
    assert.equal(await ru.textContent(), "Сохранить диагностику");
    await ru.click();
    await r.page.getByTestId("diagnostics-result").getByText("diagnostics: open /home/ann/Downloads/x.zip: Permission denied").waitFor();
    assert.equal(await colourOf(r.page.getByTestId("diagnostics-result")), "rgb(231, 76, 60)");
    await ru.focus();
    await r.page.keyboard.press("Enter");
    await r.page.waitForTimeout(100);
    assert.equal((await calls(r.page, "SaveDiagnostics")).length, 2, "reachable and pressed by keyboard");
    await shot(r.page, "profile-diagnostics-failed-ru");
    await r.context.close();
  });

  test("title bar: hide, minimise and dragging by the bar only", async () => {
    const { page, context } = await signedInPage(env.browser, env.server.url);
    await page.locator(".tb-close").click();
    await page.locator(".tb-min").click();
    await page.locator(".titlebar").click({ position: { x: 200, y: 18 } });
    await page.locator(".titlebar-logo").click();
    await page.waitForTimeout(100);
    assert.deepEqual(await page.evaluate(() => window.__nuoMockCtl.shell), ["hide", "minimise", "startDrag"]);
    assert.equal(await page.locator(".titlebar[data-drag-region]").count(), 1);
    await context.close();
  });
});

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { calls, colourOf, emit, serverAndBrowser, signedInPage, until } from "./harness.mjs";

const env = serverAndBrowser();

const status = (page) => page.getByTestId("status");
const power = (page) => page.getByTestId("power");
const text = (page, id) => page.getByTestId(id).textContent();

describe("home", () => {
  test("connect and disconnect follow the events and the poll", async () => {
    const { page, context, errors } = await signedInPage(env.browser, env.server.url, { selectedId: 2, selectedName: "Germany" });
    await until(() => status(page).textContent(), "Germany");
    assert.equal(await page.getByTestId("hint").count(), 0);
    await page.locator(".pb-button").click();
    await until(() => status(page).textContent(), "Connecting...");
    assert.equal(await power(page).getAttribute("data-style"), "loading");
    assert.equal(await page.locator(".pb-button").isDisabled(), true);
    assert.deepEqual(await calls(page, "Connect"), [[2]]);
    const atConnect = await page.waitForFunction(() => {
      const style = document.querySelector('[data-testid="power"]').dataset.style;
      return style === "connected" && document.querySelector('[data-testid="dns"]').textContent;
    }, null, { polling: "raf" });
    assert.equal(await atConnect.jsonValue(), "DNS Leak Test...", "the DNS line tests at once");
    assert.equal(await status(page).textContent(), "Germany");
    assert.equal(await page.getByTestId("ip").textContent(), "Checking...");
    await until(() => text(page, "dns"), "DNS Protected");
    await until(() => page.getByTestId("ip").textContent(), "IP: 203.0.113.7", 6000);
    await until(() => text(page, "duration"), /^00:00:0[2-9]$/);
    assert.match(await text(page, "down"), /KB|MB/);
    assert.equal(await page.getByTestId("panel").evaluate((el) => el.classList.contains("shown")), true);
    await page.locator(".pb-button").click();
    await until(() => status(page).textContent(), "Germany", 4000);
    assert.equal(await power(page).getAttribute("data-style"), "idle");
    assert.equal(await text(page, "duration"), "00:00:00");
    assert.equal(await text(page, "dns"), "");
    assert.equal(await page.getByTestId("ip").count(), 0);
    assert.equal((await calls(page, "Disconnect")).length, 1);
    assert.equal((await calls(page, "CheckIP")).length, 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("nothing selected: the hint, then the banner on a press, and no call", async () => {
    const { page, context } = await signedInPage(env.browser, env.server.url);
    await page.getByTestId("hint").getByText("Select a location from the Locations tab").waitFor();
    assert.equal(await status(page).textContent(), "Tap to connect");
    await page.waitForTimeout(200);
    await page.locator(".pb-button").click();
    assert.equal(await page.getByTestId("banner").textContent(), "Please select a location first");
    assert.deepEqual(await calls(page, "Connect"), []);
    await context.close();
  });

  test("a refused connect shows the back end's text and ends disconnected", async () => {
    const { page, context } = await signedInPage(env.browser, env.server.url, {
      selectedId: 1, connectError: "Failed to get connection: subscription expired",
    });
    await page.waitForTimeout(200);
    await page.locator(".pb-button").click();
    await until(() => text(page, "banner"), "Failed to get connection: subscription expired");
    await page.waitForTimeout(1300);
    assert.equal(await power(page).getAttribute("data-style"), "idle");
    assert.equal(await status(page).textContent(), "Tap to connect");
    await context.close();
  });

  test("a tunnel failure shows the error state and keeps the status error in the banner", async () => {
    const { page, context } = await signedInPage(env.browser, env.server.url, {
      selectedId: 1, tunnelError: "Failed to start xray: exit status 23", connectDelay: 300,
    });
    await page.waitForTimeout(200);
    await page.locator(".pb-button").click();
    await until(() => status(page).textContent(), "Connection error");
    assert.equal(await power(page).getAttribute("data-style"), "error");
    await until(() => colourOf(status(page)), "rgb(231, 76, 60)", 2000);
    await until(() => text(page, "banner"), "Failed to start xray: exit status 23");
    await page.waitForTimeout(5200);
    await until(() => text(page, "banner"), "Failed to start xray: exit status 23", 1500);
    await context.close();
  });

  test("a kill-switch warning on a connected status is shown in the banner", async () => {
    const warning = "Kill switch could not be enabled: access denied";
    const { page, context } = await signedInPage(env.browser, env.server.url, { connected: true, startDuration: 10, statusWarning: warning });
    await until(() => text(page, "banner"), warning, 3000);
    assert.equal(await power(page).getAttribute("data-style"), "connected");
    await context.close();
  });

  test("three DNS checks without ok show a failed state, not protection", async () => {
    const { page, context } = await signedInPage(env.browser, env.server.url, { connected: true, dnsOk: false, startDuration: 5 }, { clock: true });
    const dns = page.getByTestId("dns");
    await page.clock.runFor(1100);
    await until(() => dns.getAttribute("data-dns"), "testing", 3000);
    await page.clock.runFor(3100);
    await page.clock.runFor(3100);
    await page.clock.runFor(500);
    await until(() => dns.getAttribute("data-dns"), "failed", 3000);
    assert.equal(await dns.textContent(), "DNS check failed");
    await until(() => colourOf(dns.locator(".dns-text")), "rgb(231, 76, 60)", 2000);
    assert.equal((await calls(page, "CheckDNSLeak")).length, 3);
    await context.close();
  });

  test("an open connection shows at once; a tab switch neither repeats nor loses the checks", async () => {
    const { page, context } = await signedInPage(env.browser, env.server.url, { connected: true, startDuration: 3725 });
    await until(() => text(page, "duration"), /^01:02:0[5-9]$/, 3000);
    assert.equal(await status(page).textContent(), "Germany");
    await until(() => page.getByTestId("ip").textContent(), "IP: 203.0.113.7", 3000);
    await until(() => text(page, "dns"), "DNS Protected", 3000);
    await page.locator('[data-tab="profile"]').click();
    await page.getByTestId("kill-switch").waitFor();
    await page.locator('[data-tab="main"]').click();
    await until(() => page.getByTestId("ip").textContent(), "IP: 203.0.113.7", 3000);
    assert.equal(await text(page, "dns"), "DNS Protected");
    await page.waitForTimeout(1500);
    assert.equal((await calls(page, "CheckIP")).length, 1);
    assert.equal((await calls(page, "CheckDNSLeak")).length, 1);
    await context.close();
  });

  test("hidden to the tray, the status is asked once a minute, and at once when shown again", async () => {
    const { page, context } = await signedInPage(env.browser, env.server.url, { connected: true, startDuration: 5 }, { clock: true });
    const polls = async () => (await calls(page, "GetVPNStatus")).length;
    const setHidden = (hidden) =>
      page.evaluate((h) => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
    await page.clock.runFor(3000);
    const shown = await polls();
    assert.ok(shown >= 3, `${shown} polls in 3 s shown`);

    await setHidden(true);
    const before = await polls();
    await page.clock.runFor(59000);
    assert.equal(await polls(), before, "none in the first 59 s hidden");
    await page.clock.runFor(2000);
    assert.equal((await polls()) - before, 1, "one poll in 61 s hidden");

    await setHidden(false);
    await until(polls, before + 2, 3000);
    await page.clock.runFor(2000);
    assert.equal(await polls(), before + 4, "each second again once shown");
    await context.close();
  });

  test("at rest the status is asked only when the tunnel's state changes", async () => {
    const { page, context } = await signedInPage(env.browser, env.server.url, { selectedId: 2, selectedName: "Germany" }, { clock: true });
    const polls = async () => (await calls(page, "GetVPNStatus")).length;
    await page.clock.runFor(2000);
    const before = await polls();
    await page.clock.runFor(10000);
    assert.equal(await polls(), before, "no poll in 10 s at rest");
    await emit(page, "vpn:state", "connecting");
    await until(() => status(page).textContent(), "Connecting...");
    await until(polls, before + 1, 3000);
    await page.clock.runFor(5000);
    assert.equal(await polls(), before + 1, "one look at the status for the change");
    await context.close();
  });

  test("no timer repeats at rest; connected, one asks each second, hidden one a minute", async () => {
    // Every repeating timer the page's documents start, by its period, while it runs.
    const recordIntervals = () => {
      const live = new Map();
      const set = window.setInterval.bind(window);
      const clear = window.clearInterval.bind(window);
      window.setInterval = (fn, ms, ...args) => {
        const id = set(fn, ms, ...args);
        live.set(id, ms);
        return id;
      };
      window.clearInterval = (id) => {
        live.delete(id);
        clear(id);
      };
      window.__intervals = () => [...live.values()];
    };
    const intervals = (page) => page.evaluate(() => window.__intervals().join(","));
    const atRest = await signedInPage(env.browser, env.server.url, { selectedId: 2, selectedName: "Germany" }, { init: recordIntervals });
    // The home screen's first look at the status comes from the effects that would start a timer.
    await until(async () => (await calls(atRest.page, "GetVPNStatus")).length > 0, true, 3000);
    assert.equal(await intervals(atRest.page), "", "at rest");
    await atRest.context.close();

    const { page, context } = await signedInPage(env.browser, env.server.url, { connected: true }, { init: recordIntervals });
    await until(() => intervals(page), "1000", 3000);
    const setHidden = (hidden) =>
      page.evaluate((h) => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
    await setHidden(true);
    await until(() => intervals(page), "60000", 3000);
    await setHidden(false);
    await until(() => intervals(page), "1000", 3000);
    await context.close();
  });

  test("an empty IP answer keeps Checking... after four tries", async () => {
    const { page, context } = await signedInPage(env.browser, env.server.url, { connected: true, ip: "" }, { clock: true });
    await page.clock.runFor(500);
    for (let i = 0; i < 5; i++) await page.clock.runFor(2600);
    assert.equal((await calls(page, "CheckIP")).length, 4);
    assert.equal(await page.getByTestId("ip").textContent(), "Checking...");
    await context.close();
  });

  test("the update dialog: install failure with its reason for 3 s, then put off after DismissUpdate", async () => {
    const { page, context } = await signedInPage(env.browser, env.server.url, { installError: "download failed" });
    await page.waitForTimeout(200);
    await emit(page, "update:available", { version: "3.1.0", download_urls: [] });
    const dialog = page.getByTestId("update-dialog");
    await dialog.getByText("Version 3.1.0 is ready to install.").waitFor();
    await dialog.locator(".dialog-layer, .dialog-box").first().waitFor();
    await page.mouse.click(10, 100);
    assert.equal(await dialog.count(), 1, "the backdrop does nothing");
    await dialog.getByRole("button", { name: "Update now" }).click();
    await dialog.getByText("Update failed. Try again later.").waitFor();
    assert.equal(await dialog.getAttribute("data-phase"), "failed");
    assert.equal(await dialog.locator(".update-failed-reason").textContent(), "download failed", "the back end's reason");
    await until(() => dialog.getAttribute("data-phase"), "idle", 4000);
    await page.evaluate(() => (window.__nuoMockCtl.config.installError = ""));
    await dialog.getByRole("button", { name: "Update now" }).click();
    assert.equal(await dialog.getAttribute("data-phase"), "installing");
    assert.equal(await dialog.getByRole("button", { name: "Remind me tomorrow" }).count(), 0);
    assert.equal(await dialog.getByRole("button", { name: "Update now" }).isDisabled(), true);
    await context.close();
  });

  // A second press while the last failure's 3 s are running: that failure's timer must not end the
  // new install, nor a second failure early.
  for (const [second, want] of [["", "installing"], ["installer did not start", "failed"]]) {
    test(`the update dialog: a retry that ${second ? "fails again" : "runs"} outlives the earlier failure's timer`, async () => {
      const { page, context } = await signedInPage(env.browser, env.server.url, { installError: "download failed" }, { clock: true });
      await page.clock.runFor(500);
      await emit(page, "update:available", { version: "3.1.0" });
      const dialog = page.getByTestId("update-dialog");
      const update = dialog.getByRole("button", { name: "Update now" });
      await update.click();
      await page.clock.runFor(100);
      assert.equal(await dialog.getAttribute("data-phase"), "failed");
      await page.clock.runFor(2000);
      await page.evaluate((e) => (window.__nuoMockCtl.config.installError = e), second);
      await update.click();
      await page.clock.runFor(1500);
      assert.equal(await dialog.getAttribute("data-phase"), want);
      if (want === "installing") {
        assert.equal(await update.isDisabled(), true);
        assert.equal(await dialog.getByRole("button", { name: "Remind me tomorrow" }).count(), 0);
      } else {
        await page.clock.runFor(1600);
        assert.equal(await dialog.getAttribute("data-phase"), "idle", "its own 3 s end the second failure");
      }
      assert.equal((await calls(page, "InstallUpdate")).length, 2);
      await context.close();
    });
  }

  test("putting the update off closes the dialog; an announcement on another tab opens none", async () => {
    const { page, context } = await signedInPage(env.browser, env.server.url);
    await page.waitForTimeout(200);
    await emit(page, "update:available", { version: "3.1.0" });
    const dialog = page.getByTestId("update-dialog");
    await dialog.getByRole("button", { name: "Remind me tomorrow" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal((await calls(page, "DismissUpdate")).length, 1);
    await page.locator('[data-tab="locations"]').click();
    await page.getByTestId("search").waitFor();
    await emit(page, "update:available", { version: "3.2.0" });
    await page.locator('[data-tab="main"]').click();
    await page.getByTestId("power").waitFor();
    await page.waitForTimeout(300);
    assert.equal(await dialog.count(), 0);
    await context.close();
  });
});

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { calls, serverAndBrowser, shot, signedInPage, until } from "./harness.mjs";

const env = serverAndBrowser();


async function connectedHome(mock, opts = {}) {
  const r = await signedInPage(env.browser, env.server.url,
    { connected: true, selectedId: 2, selectedName: "Germany", killSwitch: true, ...mock }, opts);
  await r.page.getByTestId("panel").and(r.page.locator(".shown")).waitFor();
  return r;
}
const drop = (page) => page.evaluate(() => window.__nuoMockCtl.drop());
const attempt = (page) => page.evaluate(() => window.__nuoMockCtl.stepReconnect());
const status = (page) => page.getByTestId("status").textContent();
const visible = async (page, id) => (await page.getByTestId(id).count()) > 0;

describe("reconnect", () => {
  test("a drop: reconnecting with the tries counting down, traffic blocked, then connected", async () => {
    const { page, context, errors } = await connectedHome({ reconnectFailures: 2, reconnectStepMs: 0 });
    await drop(page);
    await until(() => status(page), "Reconnecting...");
    assert.equal(await page.getByTestId("tries").textContent(), "Tries left: 5");
    assert.match(await page.getByTestId("blocked").textContent(), /Traffic is blocked until the VPN is back or you disconnect/);
    assert.equal(await page.getByTestId("power").getAttribute("data-style"), "loading");
    await attempt(page);
    await until(() => page.getByTestId("tries").textContent(), "Tries left: 4");
    await shot(page, "reconnecting-en");
    await attempt(page);
    await until(() => page.getByTestId("tries").textContent(), "Tries left: 3");
    await attempt(page);
    await until(() => status(page), "Germany");
    assert.equal(await page.getByTestId("power").getAttribute("data-style"), "connected");
    assert.equal(await visible(page, "blocked"), false);
    assert.equal(await visible(page, "tries"), false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the power button while reconnecting disconnects and lifts the block", async () => {
    const { page, context } = await connectedHome({ reconnectFailures: 5, reconnectStepMs: 1500 });
    await drop(page);
    await until(() => status(page), "Reconnecting...");
    await page.locator(".pb-button").click();
    await until(() => status(page), "Germany");
    assert.equal((await calls(page, "Disconnect")).length, 1);
    assert.equal(await visible(page, "blocked"), false);
    assert.equal(await page.getByTestId("power").getAttribute("data-style"), "idle");
    await page.waitForTimeout(1700);  // no step of the stopped reconnect follows
    assert.equal(await status(page), "Germany");
    await context.close();
  });

  test("given up: the error, the block held, and its own disconnect button (Russian)", async () => {
    const { page, context } = await connectedHome({ reconnectFailures: 5, reconnectStepMs: 150 },
      { storage: { "nuo-lang": "ru" } });
    await drop(page);
    await until(() => status(page), "Ошибка подключения");
    assert.match(await page.getByTestId("banner").textContent(), /^Reconnect failed: /);
    const notice = page.getByTestId("blocked");
    assert.match(await notice.textContent(), /Трафик заблокирован, пока VPN не восстановится или вы не отключитесь/);
    await shot(page, "blocked-ru");
    await notice.getByRole("button", { name: "Отключиться" }).click();
    await until(() => visible(page, "blocked"), false);
    assert.equal((await calls(page, "Disconnect")).length, 1);
    await context.close();
  });

  test("without automatic reconnect and without the kill switch: an error and no block", async () => {
    const { page, context } = await connectedHome({ autoReconnect: false, killSwitch: false });
    await drop(page);
    await until(() => status(page), "Connection error");
    assert.equal(await visible(page, "blocked"), false);
    assert.equal(await visible(page, "tries"), false);
    await context.close();
  });

  test("the profile's switch, in both languages", async () => {
    for (const [lang, label] of [["en", "Auto reconnect"], ["ru", "Автопереподключение"]]) {
      const { page, context } = await signedInPage(env.browser, env.server.url, {}, { storage: { "nuo-lang": lang } });
      await page.locator('[data-tab="profile"]').click();
      const sw = page.getByRole("switch", { name: label });
      await until(() => sw.getAttribute("aria-checked"), "true");
      await sw.click();
      assert.equal(await sw.getAttribute("aria-checked"), "false");
      await page.waitForTimeout(100);
      assert.deepEqual(await calls(page, "SetAutoReconnect"), [[false]]);
      await sw.focus();
      await page.keyboard.press("Space");
      assert.equal(await sw.getAttribute("aria-checked"), "true");
      await shot(page, `profile-auto-reconnect-${lang}`);
      await context.close();
    }
  });
});

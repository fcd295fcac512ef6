import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { calls, serverAndBrowser, signedInPage } from "./harness.mjs";

const env = serverAndBrowser();

async function openLocations(mock = {}, opts = {}) {
  const r = await signedInPage(env.browser, env.server.url, mock, opts);
  await r.page.locator('[data-tab="locations"]').click();
  // With page time stopped, the mock host's answers arrive only as the clock is moved on.
  for (let i = 0; opts.clock && i < 100 && !(await r.page.getByTestId("region-row").count()); i++) {
    await r.page.clock.runFor(100);
  }
  await r.page.getByTestId("region-row").first().waitFor();
  return r;
}
const codes = (page) => page.getByTestId("region-row").evaluateAll((rows) => rows.map((r) => r.dataset.code));
const headers = (page) => page.locator(".section-header").allTextContents();

describe("locations", () => {
  test("flags: the page's own picture per country, none for a row's picture elsewhere, the badge without a file or when it fails", async () => {
    const { page, context } = await signedInPage(env.browser, env.server.url);
    // Finland's file fails to load: its badge takes the picture's place.
    await context.route("**/flags/fi.svg", (route) => route.fulfill({ status: 404 }));
    await page.locator('[data-tab="locations"]').click();
    const row = (code) => page.locator(`[data-code="${code}"]`);
    for (const [code, file] of [["DEU", "/flags/de.svg"], ["XKX", "/flags/xk.svg"], ["JPN", "/flags/jp.svg"]]) {
      await row(code).scrollIntoViewIfNeeded();
      const img = row(code).locator("img.flag");
      assert.equal(new URL(await img.evaluate((el) => el.src)).pathname, file);
      assert.ok(await img.evaluate((el) => el.decode().then(() => el.naturalWidth > 0)), `${code} drawn`);
    }
    for (const [code, badge] of [["ABW", "AB"], ["FIN", "FI"]]) {
      await row(code).scrollIntoViewIfNeeded();
      await row(code).getByTestId("flag-badge").waitFor();
      assert.equal(await row(code).getByTestId("flag-badge").textContent(), badge);
    }
    const asked = await page.evaluate(() => performance.getEntriesByType("resource").map((e) => e.name).filter((n) => /jp|ab\.svg|abw/i.test(n)));
    assert.deepEqual(asked.map((n) => new URL(n).pathname), ["/flags/jp.svg"], "Japan's own address elsewhere is not asked, nor a file for Aruba");
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
    await context.close();
  });

  test("search by name or code; pinned first; headers only without a search", async () => {
    const { page, context } = await openLocations({ pins: "FIN#DEU#ZZZ" });
    assert.deepEqual((await codes(page)).slice(0, 3), ["DEU", "FIN", "NLD"]);
    assert.deepEqual(await headers(page), ["Pinned", "All locations"]);
    const search = page.getByTestId("search");
    await search.fill("deu");
    assert.deepEqual(await codes(page), ["DEU"]);
    await search.fill("DE");
    assert.deepEqual(await codes(page), ["DEU", "SWE", "DNK"]);
    assert.deepEqual(await headers(page), []);
    await search.fill("zzz");
    await page.getByText("No locations found").waitFor();
    await context.close();
  });

  test("pin and unpin through the context menu; the menu stays in the window", async () => {
    const { page, context } = await openLocations();
    assert.deepEqual(await headers(page), ["All locations"]);
    await page.locator('[data-code="FIN"]').click({ button: "right" });
    const menu = page.getByTestId("context-menu");
    await menu.getByText("Pin", { exact: true }).click();
    assert.equal(await menu.count(), 0);
    assert.deepEqual((await codes(page))[0], "FIN");
    await page.locator('[data-code="NLD"]').click({ button: "right" });
    await menu.getByText("Pin", { exact: true }).click();
    assert.deepEqual((await codes(page)).slice(0, 2), ["NLD", "FIN"], "catalogue order within the pinned group");
    await page.waitForTimeout(100);
    assert.deepEqual((await calls(page, "SetPinnedRegions")).map((a) => a[0]), ["FIN", "FIN#NLD"]);
    await page.locator('[data-code="FIN"]').click({ button: "right" });
    await menu.getByText("Unpin").click();
    await page.waitForTimeout(100);
    assert.deepEqual((await calls(page, "SetPinnedRegions")).at(-1), ["NLD"]);
    await page.locator('[data-code="SWE"]').evaluate((el) =>
      el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 390, clientY: 625, button: 2 })));
    const box = await menu.evaluate((el) => ({ left: parseFloat(el.style.left), top: parseFloat(el.style.top) }));
    assert.deepEqual(box, { left: 300, top: 600 });
    await page.locator(".loc-title").click();
    assert.equal(await menu.count(), 0, "a click elsewhere closes the menu");
    await context.close();
  });

  test("picking a region stores it and opens the home tab showing it", async () => {
    const { page, context } = await openLocations();
    await page.locator('[data-code="FIN"]').click();
    await page.getByTestId("status").getByText("Finland", { exact: true }).waitFor();
    assert.deepEqual(await calls(page, "SetSelectedLocationID"), [[5]]);
    assert.deepEqual(await calls(page, "SetSelectedLocationName"), [["Finland"]]);
    assert.equal(await page.locator('.nav-btn.active').getAttribute("data-tab"), "main");
    await context.close();
  });

  test("add a custom server by paste, pick it, delete it", async () => {
    const link = "vless://0b7f1c8e-4b1a-4b0e-9d7a-2c3f5e6a7b8c@box.example.org:443?security=tls&sni=sni.example.org#My%20Box";
    const { page, context } = await openLocations({ clipboard: `  ${link}  ` });
    await page.getByTestId("add-server").click();
    const dialog = page.getByTestId("add-dialog");
    const linkField = dialog.getByTestId("link");
    await page.waitForTimeout(150);
    assert.equal(await linkField.evaluate((el) => el === document.activeElement), true, "focus in the link field");
    assert.equal(await dialog.getByTestId("save").isDisabled(), true);
    await linkField.fill("http://not-a-link");
    await linkField.press("Enter");
    await dialog.getByText("Invalid VLESS connection string").waitFor();
    assert.deepEqual(await calls(page, "AddCustomServer"), []);
    await dialog.getByTestId("name").fill("typed before");
    await dialog.getByRole("button", { name: "Paste" }).click();
    await page.waitForFunction((want) => document.querySelector('[data-testid="link"]').value === want, link);
    await page.waitForFunction(() => document.querySelector('[data-testid="name"]').value === "My Box");
    assert.deepEqual(await calls(page, "ParseServerName"), [[link]]);
    await dialog.getByTestId("save").click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(await calls(page, "AddCustomServer"), [["My Box", link]]);
    const row = page.getByTestId("server-row");
    assert.equal(await row.textContent(), "My Box — box.example.org");
    assert.deepEqual(await headers(page), ["Custom servers", "All locations"]);
    await row.click();
    await page.getByTestId("status").getByText("My Box", { exact: true }).waitFor();
    await page.locator('[data-tab="locations"]').click();
    await page.getByTestId("server-row").click({ button: "right" });
    await page.getByTestId("context-menu").getByText("Delete").click();
    await page.getByTestId("server-row").waitFor({ state: "detached" });
    await page.locator('[data-tab="main"]').click();
    await page.getByTestId("hint").waitFor();
    await context.close();
  });

  test("typing in the link field suggests once for the latest text; Escape closes; an empty name saves as Custom Server", async () => {
    // Page time stands still while typing, however slowly the keys arrive on a busy machine.
    const { page, context } = await openLocations({}, { clock: true });
    await page.getByTestId("add-server").click();
    const field = page.getByTestId("link");
    await field.pressSequentially("vless://u@a.example:1");
    await page.clock.runFor(299);
    assert.deepEqual(await calls(page, "ParseServerName"), []);
    await page.clock.runFor(1);
    assert.deepEqual(await calls(page, "ParseServerName"), [["vless://u@a.example:1"]]);
    await field.press("Escape");
    await page.getByTestId("add-dialog").waitFor({ state: "detached" });
    await page.getByTestId("add-server").click();
    assert.equal(await field.inputValue(), "", "what was typed is dropped");
    await page.evaluate(() => (window.__nuoMockCtl.calls.length = 0));
    await field.fill("vless://u@b.example:2?type=ws");
    await page.clock.runFor(1000);
    await page.waitForFunction(() => document.querySelector('[data-testid="name"]').value === "b.example");
    await page.getByTestId("name").fill("   ");
    await page.getByTestId("save").click();
    await page.clock.runFor(1000);
    await page.getByTestId("add-dialog").waitFor({ state: "detached" });
    assert.equal((await calls(page, "AddCustomServer"))[0][0], "Custom Server");
    await context.close();
  });

  test("a failed load shows the panel and Retry loads again", async () => {
    const { page, context } = await signedInPage(env.browser, env.server.url, { locationsError: "network_error" });
    await page.locator('[data-tab="locations"]').click();
    const panel = page.getByTestId("loc-error");
    await panel.getByText("Oops! Failed to load locations. Please try again").waitFor();
    await page.evaluate(() => (window.__nuoMockCtl.config.locationsError = ""));
    await panel.getByRole("button", { name: "Retry" }).click();
    await page.getByTestId("region-row").first().waitFor();
    assert.equal(await panel.count(), 0);
    await context.close();
  });
});

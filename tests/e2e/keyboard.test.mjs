// The whole journey from the keyboard alone: sign-in with an e-mail code, connect, pin a region,
// add a custom server, the kill switch, theme, language, sign-out. The page counts pointer events
// so that none slips in.
import { test } from "node:test";
import assert from "node:assert/strict";
import { calls, emit, openPage, serverAndBrowser, shot } from "./harness.mjs";

const env = serverAndBrowser();

const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el && el !== document.body ? el.outerHTML.slice(0, 160) : "(body)";
});

// Presses Tab (or Shift+Tab) until the focused element matches `selector`.
async function tabTo(page, selector, { back = false, most = 30 } = {}) {
  for (let i = 0; i < most; i++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    if (await page.evaluate((s) => document.activeElement?.matches(s), selector)) return;
  }
  assert.fail(`Tab never reached ${selector}; focus is on ${await focused(page)}`);
}
const isFocused = (page, selector) => page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector);

// The focus ring: a 2 px outline in a colour of its own, drawn only for the keyboard.
const ring = (page) => page.evaluate(() => {
  const s = getComputedStyle(document.activeElement);
  return `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`;
});

test("every step from sign-in to sign-out by keyboard alone", async () => {
  const link = "vless://u@box.example.org:443?security=tls#Box";
  const { page, context, errors } = await openPage(env.browser, env.server.url, {
    mock: { twofa: "email", selectedId: 2, selectedName: "Germany", connectDelay: 300, clipboard: link },
  });
  await page.evaluate(() => {
    window.__pointer = 0;
    for (const type of ["pointerdown", "mousedown", "mouseup", "contextmenu", "wheel"]) {
      addEventListener(type, () => window.__pointer++, true);
    }
  });
  const key = (k) => page.keyboard.press(k);

  // Sign-in, then the 2FA code field takes the focus and Enter verifies.
  await page.getByTestId("email").waitFor();
  await tabTo(page, '[data-testid="email"]');
  await page.keyboard.type("user@example.com");
  await key("Tab");
  await page.keyboard.type("secret");
  await key("Enter");
  await page.getByText("Code sent to your email", { exact: true }).waitFor();
  assert.equal(await isFocused(page, '[data-testid="code"]'), true, "the code field has the focus");
  await page.keyboard.type("12ab34");
  assert.equal(await page.getByTestId("code").inputValue(), "1234");
  await key("Enter");
  await page.locator(".navbar").waitFor();
  assert.deepEqual(await calls(page, "Verify2FA"), [["1234", "email"]]);

  // Connect with Space on the power button; the live region says so.
  await tabTo(page, ".pb-button");
  assert.equal(await ring(page), "solid 2px rgb(78, 204, 163)", "dark palette ring");
  await shot(page, "keyboard-focus-dark");
  await key("Space");
  await page.getByTestId("announce").getByText("Connected", { exact: true }).waitFor();
  assert.equal(await page.locator(".pb-button").getAttribute("aria-pressed"), "true");
  assert.deepEqual(await calls(page, "Connect"), [[2]]);

  // The update dialog takes the focus, keeps Tab inside, and Escape puts it off and hands it back.
  await emit(page, "update:available", { version: "3.1.0" });
  const dialog = page.getByTestId("update-dialog");
  await dialog.waitFor();
  for (let i = 0; i < 3; i++) {
    await key("Tab");
    assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement)), true, "Tab stays in the dialog");
  }
  await key("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal((await calls(page, "DismissUpdate")).length, 1);
  assert.equal(await isFocused(page, ".pb-button"), true, "focus back on the power button");

  // Locations: Tab enters the list at the selected region, arrows move, Shift+F10 opens the menu.
  await tabTo(page, '[data-tab="locations"]');
  await key("Enter");
  await page.getByTestId("region-row").first().waitFor();
  await tabTo(page, ".row");
  assert.equal(await isFocused(page, '[data-code="DEU"]'), true, "the list is entered at the selected region");
  await key("ArrowDown");
  const code = await page.evaluate(() => document.activeElement.dataset.code);
  assert.notEqual(code, "DEU");
  await key("Shift+F10");
  const menu = page.getByTestId("context-menu");
  await menu.waitFor();
  assert.equal(await isFocused(page, '[role="menuitem"]'), true, "the menu item has the focus");
  await key("Escape");
  await menu.waitFor({ state: "detached" });
  assert.equal(await isFocused(page, `[data-code="${code}"]`), true, "Escape hands the focus back to the row");
  await key("Shift+F10");
  await menu.getByText("Pin", { exact: true }).waitFor();
  await key("Enter");
  await menu.waitFor({ state: "detached" });
  assert.deepEqual(await calls(page, "SetPinnedRegions"), [[code]]);
  assert.equal(await isFocused(page, `[data-code="${code}"]`), true, "focus stays on the pinned row");
  await shot(page, "keyboard-focus-row-dark");
  await key("End");
  await key("Home");
  assert.equal(await isFocused(page, `[data-code="${code}"]`), true, "Home goes to the first row, now the pinned one");

  // Add a custom server: Paste from the keyboard, Enter saves, the focus returns to "Add server".
  await tabTo(page, '[data-testid="add-server"]', { back: true });
  await key("Enter");
  await page.getByTestId("add-dialog").waitFor();
  await page.waitForFunction(() => document.activeElement?.dataset.testid === "link");
  await key("Tab");
  assert.equal(await isFocused(page, ".paste-btn"), true);
  await key("Enter");
  await page.waitForFunction(() => document.querySelector('[data-testid="name"]').value === "Box");
  assert.equal((await calls(page, "AddCustomServer")).length, 0, "Enter on Paste only pastes");
  await key("Tab");
  await key("Enter");
  await page.getByTestId("add-dialog").waitFor({ state: "detached" });
  assert.deepEqual(await calls(page, "AddCustomServer"), [["Box", link]]);
  assert.equal(await isFocused(page, '[data-testid="add-server"]'), true, "focus back on Add server");
  await page.getByTestId("server-row").waitFor();

  // Profile: the kill switch with Space, the light theme with Enter, then the language.
  await tabTo(page, '[data-tab="profile"]');
  await key("Enter");
  await page.getByTestId("kill-switch").waitFor();
  await tabTo(page, '[role="switch"]');
  await key("Space");
  assert.equal(await page.getByTestId("kill-switch").getAttribute("aria-checked"), "true");
  await tabTo(page, '[data-mode="light"]');
  await key("Enter");
  await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
  assert.equal(await page.locator('[data-mode="light"]').getAttribute("aria-pressed"), "true");
  assert.equal(await ring(page), "solid 2px rgb(26, 26, 46)", "light palette ring");
  await page.waitForTimeout(350);
  await shot(page, "keyboard-focus-light");
  await tabTo(page, '[data-testid="lang-toggle"]');
  await key("Enter");
  await page.getByText("Настройки").waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), "ru");
  assert.equal(await page.getByTestId("lang-toggle").getAttribute("aria-label"), "EN / RU: переключить на английский");

  // Sign out.
  await tabTo(page, '[data-testid="logout"]');
  await key("Enter");
  await page.getByTestId("email").waitFor();
  await page.waitForTimeout(100);
  assert.deepEqual(await calls(page, "SetKillSwitch"), [[true]]);
  assert.equal((await calls(page, "Logout")).length, 1);
  assert.equal(await page.evaluate(() => window.__pointer), 0, "no pointer event at all");
  assert.deepEqual(errors, []);
  await context.close();
});

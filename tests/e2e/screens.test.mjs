// Pictures of every screen in both palettes and both languages, for people to look at, each with
// its accessibility tree beside it; each run also checks that no screen falls back to a bare
// dictionary key and that axe finds nothing beyond the palette's known contrast pairs.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { accessibilityTree, audit, writeBesideShots } from "./a11y.mjs";
import { emit, openPage, serverAndBrowser, shot } from "./harness.mjs";

const env = serverAndBrowser();

const keyLike = /\b(login|main|locations|profile|leakTest|language|update|nav|a11y)\.[a-zA-Z.]+\b/;
const contrast = new Set();
async function capture(page, name) {
  await page.mouse.move(1, 1); // no hover colours in the pictures or the contrast measurement
  await page.waitForTimeout(450);
  await page.evaluate(() => document.fonts.ready);
  const text = await page.evaluate(() => document.body.innerText);
  assert.doesNotMatch(text, keyLike, `${name} shows a dictionary key`);
  await shot(page, name);
  const tree = await accessibilityTree(page);
  assert.doesNotMatch(tree, keyLike, `${name} tells a screen reader a dictionary key`);
  writeBesideShots(`${name}.ax.txt`, tree);
  const { found, palettePairs } = await audit(page);
  assert.deepEqual(found, [], `${name}: axe`);
  for (const p of palettePairs) contrast.add(`${name.replace(/-(dark|light)-(en|ru)$/, "")} ${p}`);
}

describe("screenshots", () => {
  for (const theme of ["dark", "light"]) {
    for (const lang of ["en", "ru"]) {
      test(`${theme} ${lang}`, async () => {
        const suffix = `${theme}-${lang}`;
        const storage = { "nuo-lang": lang };
        const signIn = await openPage(env.browser, env.server.url, { mock: { theme, twofa: "email,app" }, storage });
        const p1 = signIn.page;
        await p1.getByTestId("email").waitFor();
        await capture(p1, `signin-${suffix}`);
        await p1.getByTestId("email").fill("ann@example.com");
        await p1.getByTestId("password").fill("pw");
        await p1.getByTestId("signin").click();
        await p1.locator(".factor-btn").first().click();
        await p1.getByTestId("resend").waitFor();
        await capture(p1, `signin-2fa-${suffix}`);
        await signIn.context.close();

        const main = await openPage(env.browser, env.server.url, {
          mock: { theme, loggedIn: true, selectedId: 2, selectedName: "Germany", pins: "DEU#FIN", connectDelay: 2000 },
          storage,
        });
        const p = main.page;
        await p.locator(".navbar").waitFor();
        await capture(p, `home-disconnected-${suffix}`);
        await p.locator(".pb-button").click();
        await p.waitForTimeout(150);
        await capture(p, `home-connecting-${suffix}`);
        await p.waitForFunction(() => document.querySelector('[data-testid="dns"]')?.dataset.dns === "protected", null, { timeout: 8000 });
        await p.getByTestId("ip").getByText("203.0.113.7", { exact: false }).waitFor();
        await capture(p, `home-connected-${suffix}`);
        await emit(p, "update:available", { version: "3.1.0" });
        await p.getByTestId("update-dialog").waitFor();
        await capture(p, `update-${suffix}`);
        await p.getByTestId("update-dialog").locator(".update-dismiss").click();
        await p.getByTestId("update-dialog").waitFor({ state: "detached" });
        await p.locator('[data-tab="locations"]').click();
        await p.getByTestId("region-row").first().waitFor();
        await capture(p, `locations-${suffix}`);
        await p.locator('[data-code="SWE"]').click({ button: "right" });
        await capture(p, `locations-menu-${suffix}`);
        await p.getByTestId("add-server").click();
        await p.getByTestId("link").fill("vless://u@box.example.org:443#Box");
        await p.waitForFunction(() => document.querySelector('[data-testid="name"]').value === "Box");
        await capture(p, `add-server-${suffix}`);
        await p.keyboard.press("Escape");
        await p.locator('[data-tab="profile"]').click();
        await p.getByTestId("kill-switch").waitFor();
        await capture(p, `profile-${suffix}`);
        // Leak test report.
        await p.getByTestId("leak-run").click();
        await p.getByTestId("leak-verdict").waitFor();
        await capture(p, `leak-test-${suffix}`);
        await p.keyboard.press("Escape");
        await main.context.close();

        const broken = await openPage(env.browser, env.server.url, {
          mock: { theme, loggedIn: true, user: { email: { broken: true }, daysLeft: 1 } },
          storage,
        });
        await broken.page.locator('[data-tab="profile"]').click();
        await broken.page.getByTestId("error-screen").waitFor();
        await capture(broken.page, `error-${suffix}`);
        await broken.context.close();
        writeBesideShots(`contrast-${suffix}.txt`, [...contrast].sort().join("\n") + "\n");
        contrast.clear();
      });
    }
  }
});

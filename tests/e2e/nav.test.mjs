import { test } from "node:test";
import assert from "node:assert/strict";
import { serverAndBrowser, signedInPage } from "./harness.mjs";

const env = serverAndBrowser();

// Records the horizontal offsets each screen takes while the tabs change.
async function recordMoves(page, tab, ready) {
  await page.evaluate(() => {
    window.__moves = [];
    const tick = () => {
      for (const el of document.querySelectorAll(".content > .screen")) {
        const x = new DOMMatrix(getComputedStyle(el).transform).m41;
        window.__moves.push([el.firstElementChild?.className.split(" ")[0], Math.round(x)]);
      }
      window.__movesRaf = requestAnimationFrame(tick);
    };
    tick();
  });
  await page.locator(`[data-tab="${tab}"]`).click();
  await page.locator(ready).waitFor();
  await page.waitForTimeout(300);
  const moves = await page.evaluate(() => {
    cancelAnimationFrame(window.__movesRaf);
    return window.__moves;
  });
  const range = (name) => {
    const xs = moves.filter(([n]) => n === name).map(([, x]) => x);
    return [Math.min(...xs), Math.max(...xs)];
  };
  const firstNew = moves.findIndex(([n]) => n === ready.slice(1));
  const lastOld = moves.findLastIndex(([n]) => n !== ready.slice(1));
  return { range, newAfterOld: firstNew > lastOld };
}

test("tabs slide out and in one after the other, in the direction of the tab order", async () => {
  const { page, context } = await signedInPage(env.browser, env.server.url);
  let r = await recordMoves(page, "profile", ".profile");
  assert.ok(r.range("home")[0] < -30, `home leaves to the left: ${r.range("home")}`);
  assert.ok(r.range("profile")[1] > 30, `profile comes from the right: ${r.range("profile")}`);
  assert.ok(r.newAfterOld, "the new screen comes in only after the old one has gone");
  r = await recordMoves(page, "locations", ".locations");
  assert.ok(r.range("profile")[1] > 30, `profile leaves to the right: ${r.range("profile")}`);
  assert.ok(r.range("locations")[0] < -30, `locations comes from the left: ${r.range("locations")}`);
  await context.close();
});

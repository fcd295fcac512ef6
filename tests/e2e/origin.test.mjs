// The page asks nothing of any host but its own: through sign-in, home, the locations list with
// every flag loaded, and the profile, no request leaves the page's origin (the harness refuses and
// records any that would) and none is stopped by the page's policy before it could.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, serverAndBrowser } from "./harness.mjs";

const env = serverAndBrowser();

test("sign-in, home, locations with their flags and profile ask only the page's origin", async () => {
  // Japan's row carries a picture address on another host (the mock catalogue's), which is not used.
  const { page, context, errors, offOrigin } = await openPage(env.browser, env.server.url);
  await page.getByTestId("email").fill("user@example.com");
  await page.getByTestId("password").fill("secret");
  await page.getByTestId("signin").click();
  await page.locator(".navbar").waitFor();
  await page.getByTestId("status").waitFor();

  await page.locator('[data-tab="locations"]').click();
  const flags = page.locator("img.flag");
  await flags.first().waitFor();
  // Lazy pictures load as their rows come into view: walk to the end of the list.
  const count = await flags.count();
  for (let i = 0; i < count; i++) {
    await flags.nth(i).scrollIntoViewIfNeeded();
    assert.ok(await flags.nth(i).evaluate((img) => img.decode().then(() => img.naturalWidth > 0)), `flag ${i} drawn`);
  }
  const loaded = await page.evaluate(() => performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname).filter((p) => p.startsWith("/flags/")));
  assert.ok(loaded.includes("/flags/jp.svg"), `Japan's own flag in ${loaded}`);

  await page.locator('[data-tab="profile"]').click();
  await page.locator(".profile").waitFor();
  await page.locator('[data-tab="main"]').click();
  await page.getByTestId("status").waitFor();

  assert.deepEqual(offOrigin, []);
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  assert.deepEqual(errors, []);
  await context.close();
});

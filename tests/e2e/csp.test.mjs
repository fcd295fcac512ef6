// The page under its own Content Security Policy in Chromium, the engine of WebView2, where the
// policy comes from the meta element the build writes: the screens and dialogs run without a
// violation, and the policy holds (no eval, no inline code, nothing from or to elsewhere).
import { test } from "node:test";
import assert from "node:assert/strict";
import { serverAndBrowser, signedInPage } from "./harness.mjs";

const env = serverAndBrowser();

test("the page carries its policy first in <head> and runs every screen without a violation", async () => {
  const { page, context, errors, csp } = await signedInPage(env.browser, env.server.url);
  const meta = await page.evaluate(() => {
    const first = document.head.firstElementChild;
    return { equiv: first?.getAttribute("http-equiv"), content: first?.getAttribute("content") };
  });
  assert.equal(meta.equiv, "Content-Security-Policy");
  for (const part of ["default-src 'none'", "script-src 'self'", "style-src 'self'", "font-src 'self'",
                      "connect-src 'self'", "img-src 'self' data:"])
    assert.ok(meta.content.split("; ").includes(part), `${part} in ${meta.content}`);

  await page.locator('[data-tab="locations"]').click();
  await page.locator('[data-testid="region-row"]').first().waitFor();
  await page.locator('[data-testid="add-server"]').click();
  await page.locator('[data-testid="add-dialog"]').waitFor();
  await page.keyboard.press("Escape");
  await page.locator('[data-tab="profile"]').click();
  await page.locator(".profile").waitFor();
  await page.locator('[data-tab="main"]').click();
  await page.waitForTimeout(800);
  // The fonts are the page's own and in use.
  assert.ok(await page.evaluate(async () => (await document.fonts.ready, [...document.fonts].some((f) => f.status === "loaded"))));
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  assert.deepEqual(csp, []);
  assert.deepEqual(errors, []);
  await context.close();
});

test("the policy refuses eval, inline code and other hosts", async () => {
  const { page, context } = await signedInPage(env.browser, env.server.url);
  // From a timer of the page's: code that the test's evaluate runs directly may eval (the
  // debugging protocol allows it), code the page runs later may not.
  const tried = await page.evaluate(
    () =>
      new Promise((resolve) =>
        setTimeout(async () => {
          const blocked = (f) => {
            try {
              f();
              return false;
            } catch (e) {
              return e.name;
            }
          };
          const out = { eval: blocked(() => window.eval("1")), fn: blocked(() => new Function("return 1")()) };
          const s = document.createElement("script");
          s.textContent = "window.__inlineRan = true;";
          document.head.append(s);
          const st = document.createElement("style");
          st.textContent = "body { outline: 1px solid red; }";
          document.head.append(st);
          const img = new Image();
          img.src = "https://outside.invalid/x.png";
          document.body.append(img);
          out.fetch = await fetch("https://outside.invalid/x").then(() => "fetched", (e) => e.name);
          for (let i = 0; i < 40 && window.__cspViolations.length < 5; i++) await new Promise((r) => setTimeout(r, 50));
          out.inlineRan = !!window.__inlineRan;
          out.directives = window.__cspViolations.map((v) => v.directive);
          resolve(out);
        }, 0),
      ),
  );
  assert.equal(tried.eval, "EvalError");
  assert.equal(tried.fn, "EvalError");
  assert.equal(tried.inlineRan, false);
  assert.equal(tried.fetch, "TypeError");
  for (const kind of ["script-src", "style-src", "img-src", "connect-src"])
    assert.ok(tried.directives.some((d) => d.startsWith(kind)), `${kind} in ${tried.directives}`);
  await context.close();
});

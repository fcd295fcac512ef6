// Prints the gzipped size of the built script and style sheet, the time to first paint, and the
// page's main-thread CPU time while idle on the home screen, without and with a connection up.
// Needs `npm run build` here and `npm ci` in tests/e2e (for playwright-core).
// NUO_BENCH_IDLE_S sets the idle span (60 s by default).
import { readdirSync, readFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import { launch, openPage, startServer } from "../../tests/e2e/harness.mjs";

const assets = join(dirname(fileURLToPath(import.meta.url)), "..", "dist", "assets");
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
for (const file of readdirSync(assets).filter((f) => /\.(js|css)$/.test(f)).sort()) {
  const body = readFileSync(join(assets, file));
  console.log(`${file.endsWith(".js") ? "script" : "style sheet"}: ${kb(body.length)} raw, ${kb(gzipSync(body, { level: 9 }).length)} gzipped`);
}

const idleSeconds = Number(process.env.NUO_BENCH_IDLE_S ?? 60);
const server = await startServer();
const browser = await launch();
try {
  const paints = [];
  for (let i = 0; i < 5; i++) {
    const { page, context } = await openPage(browser, server.url, { mock: { loggedIn: true, connected: true, startDuration: 60 } });
    await page.locator(".navbar").waitFor();
    paints.push(await page.evaluate(() => new Promise((resolve) => {
      const seen = {};
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) seen[e.name] = e.startTime;
        if ("first-paint" in seen && "first-contentful-paint" in seen) resolve([seen["first-paint"], seen["first-contentful-paint"]]);
      }).observe({ type: "paint", buffered: true });
      setTimeout(() => resolve([seen["first-paint"] ?? NaN, seen["first-contentful-paint"] ?? NaN]), 2000);
    })));
    await context.close();
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log(`first paint: ${median(paints.map((p) => p[0])).toFixed(0)} ms, first contentful paint: ${median(paints.map((p) => p[1])).toFixed(0)} ms (median of 5)`);

  // Signed in and idle (the power button's glow breathes), and with a connection up.
  for (const [what, mock, ready] of [
    ["disconnected", { loggedIn: true }, (page) => page.getByTestId("hint").waitFor()],
    ["connected", { loggedIn: true, connected: true, startDuration: 60 }, (page) => page.getByTestId("dns").getByText("DNS Protected").waitFor({ timeout: 15000 })],
  ]) {
    const { page, context } = await openPage(browser, server.url, { mock });
    await ready(page);
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const metric = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
    const before = await metric();
    await page.waitForTimeout(idleSeconds * 1000);
    const afterM = await metric();
    const task = afterM.TaskDuration - before.TaskDuration;
    const script = afterM.ScriptDuration - before.ScriptDuration;
    const layout = afterM.LayoutDuration - before.LayoutDuration + (afterM.RecalcStyleDuration - before.RecalcStyleDuration);
    console.log(`idle ${idleSeconds} s on the ${what} home screen: main-thread CPU ${(task * 1000).toFixed(0)} ms = ${((task / idleSeconds) * 100).toFixed(2)} % of one core (script ${(script * 1000).toFixed(0)} ms, style and layout ${(layout * 1000).toFixed(0)} ms)`);
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}

// Serves the built page on loopback and drives Debian's Chromium against it. The page asks nothing
// of any other origin: a request that would leave the page's origin is refused and recorded in the
// page's `offOrigin` list.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdirSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, dirname } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = join(here, "..", "..");
const dist = process.env.NUO_DIST ?? join(repoRoot, "frontend", "dist");
export const shotDir = join(repoRoot, "build", "screenshots");

const types = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml",
  ".woff2": "font/woff2", ".woff": "font/woff", ".png": "image/png",
};

export async function startServer() {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    const file = join(dist, path === "/" ? "index.html" : path);
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

export const chromiumArgs = [
  "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
];

export function launch() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: chromiumArgs });
}

// The page's server and a browser for the tests of one file: started before them, closed after.
// The returned object's `server` and `browser` are there once the tests run.
export function serverAndBrowser() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

// A page on the built front end with the mock host scripted by `mock`.
// `init`: a function run in every document before the page's own scripts.
export async function openPage(browser, base, { mock = {}, locale = "en-US", colorScheme = "dark", clock = false, storage, init } = {}) {
  const context = await browser.newContext({ viewport: { width: 400, height: 630 }, locale, colorScheme });
  const origin = new URL(base).origin;
  const offOrigin = [];
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith("data:") || new URL(url).origin === origin) return route.continue();
    offOrigin.push(url);
    return route.abort("connectionrefused");
  });
  await context.addInitScript(
    ([m, s]) => {
      window.__nuoMock = m;
      if (s && !sessionStorage.getItem("nuo-test-seeded")) {
        sessionStorage.setItem("nuo-test-seeded", "1");
        for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
      }
    },
    [mock, storage ?? null],
  );
  // Every document records the Content Security Policy violations it sees; the console's own
  // reports of them are kept too.
  await context.addInitScript(() => {
    const seen = [];
    Object.defineProperty(window, "__cspViolations", { value: seen });
    document.addEventListener("securitypolicyviolation", (e) => seen.push({ directive: e.violatedDirective, blocked: e.blockedURI }), true);
  });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const errors = [];
  const csp = [];
  page.on("pageerror", (e) => errors.push(e));
  page.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) csp.push(m.text());
  });
  if (clock) await page.clock.install();
  await page.goto(base);
  // From here on page time moves only through page.clock.runFor.
  // (from the page's own time: on a busy machine the load may take longer than that second)
  if (clock) await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  return { page, context, errors, csp, offOrigin };
}

export const calls = (page, method) =>
  page.evaluate((m) => window.__nuoMockCtl.calls.filter((c) => c.method === m).map((c) => c.args), method);

export const emit = (page, event, data) => page.evaluate(([e, d]) => window.__nuoMockCtl.emit(e, d), [event, data]);

export async function shot(page, name) {
  mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: join(shotDir, `${name}.png`) });
}

export async function signedInPage(browser, base, mock = {}, opts = {}) {
  const r = await openPage(browser, base, { ...opts, mock: { loggedIn: true, ...mock } });
  await r.page.locator(".navbar").waitFor();
  return r;
}

// Polls `fn` until it answers `want` (a value or a RegExp); fails with the last answer.
export async function until(fn, want, ms = 8000) {
  const end = Date.now() + ms;
  let got;
  while (Date.now() < end) {
    got = await fn();
    if (want instanceof RegExp ? want.test(got) : got === want) return got;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`waited for ${want}, last saw ${got}`);
}

export const colourOf = (locator) => locator.evaluate((el) => getComputedStyle(el).color);

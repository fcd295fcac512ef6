// The page against an injected host instead of the mock: requests go out as JSON text through
// __nuoHost.post, and answers and events come back through __nuoReceive.
import { test } from "node:test";
import assert from "node:assert/strict";
import { serverAndBrowser } from "./harness.mjs";

const env = serverAndBrowser();

test("an injected host receives the requests and drives the page with answers and events", async () => {
  const context = await env.browser.newContext({ viewport: { width: 400, height: 630 } });
  await context.route("**/*", (route) => (new URL(route.request().url()).hostname === "127.0.0.1" ? route.continue() : route.abort()));
  await context.addInitScript(() => {
    window.__posted = [];
    window.__nuoHost = { post: (text) => window.__posted.push(text) };
  });
  const page = await context.newPage();
  await page.goto(env.server.url);
  const posted = () => page.evaluate(() => window.__posted.map((t) => JSON.parse(t)));
  const answer = (msg) => page.evaluate((m) => window.__nuoReceive(JSON.stringify(m)), msg);
  const request = async (method) => {
    await page.waitForFunction((m) => window.__posted.some((t) => JSON.parse(t).method === m), method);
    return (await posted()).find((r) => r.method === method);
  };

  assert.equal(await page.evaluate(() => window.__nuoMockCtl), undefined, "no mock beside a real host");
  const isLoggedIn = await request("IsLoggedIn");
  assert.deepEqual(Object.keys(isLoggedIn), ["id", "method", "args"]);
  assert.deepEqual(isLoggedIn.args, []);
  await answer({ id: isLoggedIn.id, result: false });
  await page.getByTestId("email").fill("a@b.test");
  await page.getByTestId("password").fill("pw");
  await page.getByTestId("signin").click();
  const login = await request("Login");
  assert.deepEqual(login.args, ["a@b.test", "pw"]);
  await answer({ id: login.id, error: "Email or password is incorrect" });
  await page.getByTestId("signin-error").getByText("Email or password is incorrect").waitFor();

  await answer({ event: "auth:loggedin", data: true });
  await page.locator(".navbar").waitFor();
  await page.locator(".titlebar").dispatchEvent("mousedown", { button: 0 });
  await page.waitForFunction(() => window.__posted.some((t) => JSON.parse(t).shell === "startDrag"));
  const drag = (await posted()).find((r) => r.shell === "startDrag");
  assert.deepEqual(Object.keys(drag), ["id", "shell"]);
  await answer({ event: "auth:loggedin", data: false });
  await page.getByTestId("email").waitFor();
  await context.close();
});

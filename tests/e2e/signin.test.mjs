import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { calls, openPage, serverAndBrowser, shot } from "./harness.mjs";

const env = serverAndBrowser();

async function signIn(page) {
  await page.getByTestId("email").fill("user@example.com");
  await page.getByTestId("password").fill("secret");
  await page.getByTestId("signin").click();
}

describe("sign-in", () => {
  test("the gate shows sign-in, and the auth:loggedin event opens the main layout", async () => {
    const { page, context, errors } = await openPage(env.browser, env.server.url);
    assert.equal(await page.title(), "nuo-vpn-new");
    assert.equal(await page.locator("body > #root").count(), 1);
    const button = page.getByTestId("signin");
    await button.waitFor();
    assert.equal(await button.isDisabled(), true, "empty fields keep the button disabled");
    await page.getByTestId("email").fill("user@example.com");
    assert.equal(await button.isDisabled(), true);
    await page.getByTestId("password").fill("secret");
    await page.getByTestId("password").press("Enter");
    await page.locator(".navbar").waitFor();
    assert.deepEqual(await calls(page, "Login"), [["user@example.com", "secret"]]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("network failures show one text with a retry; other failures as worded", async () => {
    const { page, context } = await openPage(env.browser, env.server.url, {
      mock: { loginError: 'Post "https://api.test/auth/login": dial tcp: lookup api.test: no such host' },
    });
    await signIn(page);
    const error = page.getByTestId("signin-error");
    await error.getByText("Connection problem. Check your internet and try again.").waitFor();
    await page.evaluate(() => (window.__nuoMockCtl.config.loginError = "Email or password is incorrect"));
    await error.getByRole("button", { name: "Try again" }).click();
    await error.getByText("Email or password is incorrect").waitFor();
    assert.equal(await error.getByRole("button").count(), 0, "no retry for a refusal");
    assert.equal((await calls(page, "Login")).length, 2);
    await context.close();
  });

  test("the e-mail factor sends a code after 100 ms and counts down from 60", async () => {
    const { page, context } = await openPage(env.browser, env.server.url, { mock: { twofa: "email" }, clock: true });
    await page.clock.runFor(500);
    await signIn(page);
    await page.clock.runFor(80);
    await page.getByText("Two-factor authentication").waitFor();
    assert.equal(await page.locator(".factor-btn").count(), 0);
    assert.equal((await calls(page, "SendEmailCode")).length, 0, "not before 100 ms");
    await page.clock.runFor(200);
    assert.equal((await calls(page, "SendEmailCode")).length, 1);
    await page.getByText("Code sent to your email", { exact: true }).waitFor();
    const code = page.getByTestId("code");
    assert.equal(await code.getAttribute("placeholder"), "0000");
    const resend = page.getByTestId("resend");
    assert.equal(await resend.textContent(), "Resend in 60s");
    await page.clock.runFor(59_000);
    assert.equal(await resend.textContent(), "Resend in 1s");
    await page.clock.runFor(1_000);
    await resend.getByRole("button", { name: "Resend code" }).waitFor();
    await code.fill("12ab34");
    assert.equal(await code.inputValue(), "1234");
    await code.press("Enter");
    await page.clock.runFor(500);
    await page.locator(".navbar").waitFor();
    assert.deepEqual(await calls(page, "Verify2FA"), [["1234", "email"]]);
    await context.close();
  });

  test("the app factor sends nothing, takes six digits and keeps the code after a refusal", async () => {
    const { page, context } = await openPage(env.browser, env.server.url, { mock: { twofa: "app" } });
    await signIn(page);
    await page.getByText("Enter the code from your authenticator app").waitFor();
    assert.equal(await page.locator(".factor-btn").count(), 0);
    const code = page.getByTestId("code");
    assert.equal(await code.getAttribute("placeholder"), "000000");
    const verify = page.getByTestId("verify");
    await code.fill("123");
    assert.equal(await verify.isDisabled(), true);
    await code.fill("0000");
    assert.equal(await verify.isDisabled(), false, "four digits already enable verify");
    await verify.click();
    await page.getByTestId("signin-error").getByText("Invalid verification code").waitFor();
    assert.equal(await code.inputValue(), "0000");
    await code.fill("123456789");
    assert.equal(await code.inputValue(), "123456");
    assert.equal((await calls(page, "SendEmailCode")).length, 0);
    await verify.click();
    await page.locator(".navbar").waitFor();
    assert.deepEqual((await calls(page, "Verify2FA")).at(-1), ["123456", "app"]);
    await context.close();
  });

  for (const twofa of ["email,app", ""]) {
    test(`both factors offered for "2fa_required:${twofa}"; e-mail code sent once on first pick`, async () => {
      const { page, context } = await openPage(env.browser, env.server.url, { mock: { twofa } });
      await signIn(page);
      const factors = page.locator(".factor-btn");
      await factors.first().waitFor();
      assert.deepEqual(await factors.allTextContents(), ["Email code", "Authenticator app"]);
      assert.equal(await page.locator(".factor-btn.selected").textContent(), "Authenticator app");
      await page.waitForTimeout(300);
      assert.equal((await calls(page, "SendEmailCode")).length, 0);
      await factors.first().click();
      await page.getByText("Code sent to your email", { exact: true }).waitFor();
      await factors.nth(1).click();
      await factors.first().click();
      await page.waitForTimeout(200);
      assert.equal((await calls(page, "SendEmailCode")).length, 1);
      await page.getByRole("button", { name: "Back to login" }).click();
      assert.equal(await page.getByTestId("email").inputValue(), "user@example.com");
      await context.close();
    });
  }

  test("going back and signing in again with the e-mail factor sends a new code", async () => {
    const { page, context } = await openPage(env.browser, env.server.url, { mock: { twofa: "email" } });
    await signIn(page);
    await page.getByText("Code sent to your email", { exact: true }).waitFor();
    await shot(page, "signin-2fa-email-dark-en");
    await page.getByRole("button", { name: "Back to login" }).click();
    await page.getByTestId("signin").click();
    await page.getByText("Code sent to your email", { exact: true }).waitFor();
    assert.equal((await calls(page, "SendEmailCode")).length, 2);
    await context.close();
  });

  // "Back to login" abandons a pending or running code send: its late answer changes nothing.
  const lateSends = [
    ["the automatic send not yet started", { twofa: "email" }, 50, false],
    ["a send in flight that succeeds", { twofa: "email,app", latency: 400 }, 100, true],
    ["a send in flight that fails", { twofa: "email,app", latency: 400, sendCodeError: "too many requests" }, 100, true],
  ];
  for (const [name, mock, backAfter, pickEmail] of lateSends) {
    test(`back from the second step drops ${name}`, async () => {
      const { page, context } = await openPage(env.browser, env.server.url, { mock, clock: true });
      await page.clock.runFor(1000);
      await signIn(page);
      await page.clock.runFor((mock.latency ?? 30) + 20);
      await page.getByText("Two-factor authentication").waitFor();
      if (pickEmail) await page.locator('.factor-btn[data-factor="email"]').click();
      await page.clock.runFor(backAfter);
      await page.getByRole("button", { name: "Back to login" }).click();
      await page.clock.runFor(1000);
      const sentBefore = (await calls(page, "SendEmailCode")).length;
      assert.equal(sentBefore, pickEmail ? 1 : 0);
      assert.equal(await page.getByTestId("signin-error").count(), 0, "no late error on the first step");
      await page.evaluate(() => (window.__nuoMockCtl.config.sendCodeError = ""));
      await page.getByTestId("signin").click();
      await page.clock.runFor(1000);
      if (pickEmail) {
        await page.locator('.factor-btn[data-factor="email"]').click();
        await page.clock.runFor(1000);
      }
      assert.equal((await calls(page, "SendEmailCode")).length, sentBefore + 1, "the new second step sends its own code");
      await page.getByText("Code sent to your email", { exact: true }).waitFor();
      assert.match(await page.getByTestId("resend").textContent(), /^Resend in (60|59)s$/);
      await context.close();
    });
  }

  test("a failed send shows its text and no resend control", async () => {
    const { page, context } = await openPage(env.browser, env.server.url, { mock: { twofa: "email", sendCodeError: "too many requests" } });
    await signIn(page);
    await page.getByTestId("signin-error").getByText("too many requests").waitFor();
    assert.equal(await page.getByTestId("resend").count(), 0);
    assert.equal(await page.getByTestId("twofa-hint").textContent(), "Enter the code sent to your email");
    await context.close();
  });
});

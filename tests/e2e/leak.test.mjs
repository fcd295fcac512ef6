// The leak test's row and report on the profile screen, in both languages, for the reports the
// back end gave in its namespace test (fixtures/leak-reports.json): clean, DNS outside the tunnel,
// IPv6 open. Screenshots go to build/screenshots/.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { calls, serverAndBrowser, shot, signedInPage } from "./harness.mjs";
import { leakReports, openLeakReport } from "./leak.mjs";

const env = serverAndBrowser();

const expected = {
  en: {
    clean: ["No leaks found", "Through the tunnel", "Blocked by NUO VPN", "On"],
    dnsLeak: ["Leak found: DNS goes outside the tunnel", "Outside the tunnel: 192.168.77.1", "Blocked by NUO VPN", "On"],
    ipv6Open: ["Leak found: IPv6 is open", "Through the tunnel", "Open", "Off"],
  },
  ru: {
    clean: ["Утечек не найдено", "Через туннель", "Заблокирован NUO VPN", "Вкл."],
    dnsLeak: ["Найдена утечка: DNS-запросы идут в обход туннеля", "В обход туннеля: 192.168.77.1", "Заблокирован NUO VPN", "Вкл."],
    ipv6Open: ["Найдена утечка: IPv6 открыт", "Через туннель", "Открыт", "Выкл."],
  },
};

const value = (page, key) => page.getByTestId(`leak-${key}`).locator("dd").textContent();

describe("leak test", () => {
  for (const lang of ["en", "ru"]) {
    for (const [name, report] of Object.entries(leakReports)) {
      test(`${name} report in ${lang}`, async () => {
        const { page, context, errors } = await openLeakReport(env.browser, env.server.url, report, lang);
        const [verdict, dns, ipv6, killSwitch] = expected[lang][name];
        assert.equal(await page.getByTestId("leak-verdict").textContent(), verdict);
        assert.equal(await value(page, "exit"), report.exitAddresses.join(", "));
        assert.equal(await value(page, "seen"), report.resolversSeen.join(", "));
        assert.equal(await value(page, "dns"), dns);
        assert.equal(await value(page, "ipv6"), ipv6);
        assert.equal(await value(page, "ks"), killSwitch);
        await shot(page, `leak-${name}-${lang}`);
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }

  test("running, again, keyboard and the verdicts without a tunnel", async () => {
    const notConnected = { ...leakReports.clean, verdict: "notConnected", connected: false, exitAddresses: [], exitAgree: false,
      ipv6: "none", killSwitchBlocking: false };
    const { page, context } = await signedInPage(env.browser, env.server.url, { leakReport: notConnected, leakDelay: 2000 });
    await page.locator('[data-tab="profile"]').click();
    await page.getByTestId("leak-run").focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("leak-running").waitFor();
    assert.equal(await page.getByTestId("leak-again").isDisabled(), true, "no second run while one runs");
    await page.getByText("Not connected: your traffic is not protected").waitFor();
    assert.equal(await value(page, "exit"), "Unknown");
    assert.equal(await value(page, "ipv6"), "No IPv6");
    // A held block after a drop.
    await page.evaluate(() => {
      Object.assign(window.__nuoMockCtl.config.leakReport, { verdict: "blocked", ipv6: "blocked", killSwitch: true,
        killSwitchBlocking: true });
    });
    await page.getByTestId("leak-again").click();
    await page.getByText("Not connected: the kill switch is blocking all traffic").waitFor();
    assert.equal(await value(page, "ipv6"), "Blocked by NUO VPN");
    assert.equal(await value(page, "ks"), "On, blocking traffic");
    assert.equal((await calls(page, "RunLeakTest")).length, 2);
    // A verdict this page does not know, and a failed call, read as a test that could not run.
    await page.evaluate(() => { window.__nuoMockCtl.config.leakReport = { verdict: "somethingNew" }; });
    await page.getByTestId("leak-again").click();
    await page.getByText("The leak test could not run").waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("leak-dialog").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-testid")), "leak-run");
    await context.close();
  });
});

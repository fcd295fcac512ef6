// The leak test's reports as the back end gave them in its namespace test (the integration test
// compares its records with fixtures/leak-reports.json), and the way to a shown report.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { signedInPage } from "./harness.mjs";

export const leakReports = JSON.parse(readFileSync(join(import.meta.dirname, "fixtures", "leak-reports.json"), "utf8"));

// Opens the profile in `lang`, presses the leak test's button and waits for the report.
export async function openLeakReport(browser, url, report, lang) {
  const r = await signedInPage(browser, url, { leakReport: report, leakDelay: 300 }, { storage: { "nuo-lang": lang } });
  await r.page.locator('[data-tab="profile"]').click();
  await r.page.getByTestId("leak-run").click();
  await r.page.getByTestId("leak-verdict").waitFor();
  return r;
}

// Photographs the leak test's three reports (clean, DNS outside the tunnel, IPv6 open) in both
// languages from the built page: docs/screenshots/leak-<report>-<lang>.png. Run by
// scripts/leak-screenshots, which builds the page first.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launch, repoRoot, startServer } from "./harness.mjs";
import { leakReports, openLeakReport } from "./leak.mjs";

const out = join(repoRoot, "docs", "screenshots");
mkdirSync(out, { recursive: true });
const server = await startServer();
const browser = await launch();
try {
  for (const lang of ["en", "ru"]) {
    for (const [name, report] of Object.entries(leakReports)) {
      const { page, context } = await openLeakReport(browser, server.url, report, lang);
      await page.evaluate(() => document.fonts.ready);
      const file = join(out, `leak-${name}-${lang}.png`);
      await page.screenshot({ path: file });
      console.log(file);
      await context.close();
    }
  }
} finally {
  await browser.close();
  await server.close();
}

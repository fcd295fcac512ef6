// The page's endless animations: on each home state exactly that state's ones run, each moving only
// opacity and transform (a moving blur, shadow or filter is painted anew in every frame); they stand
// still while the host marks the window inactive and do not run at all under reduced motion. The
// idle glow is not endless: it breathes a few times each time the window shows.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { serverAndBrowser, signedInPage, until } from "./harness.mjs";

const env = serverAndBrowser();

// Every endless animation of the document: its name, where it runs, its state and what it moves.
const endless = (page) =>
  page.evaluate(() =>
    document.getAnimations()
      .filter((a) => a.effect.getTiming().iterations === Infinity)
      .map((a) => ({
        name: a.animationName,
        on: `${a.effect.target.className}${a.effect.pseudoElement ?? ""}`,
        state: a.playState,
        moves: [...new Set(a.effect.getKeyframes().flatMap(Object.keys))]
          .filter((k) => !["offset", "computedOffset", "easing", "composite"].includes(k)).sort(),
      })));
const names = async (page) => (await endless(page)).map((a) => a.name).sort().join(" ");

const states = [
  { style: "idle", mock: {}, running: "" },
  { style: "loading", mock: { selectedId: 2, connectDelay: 600000 }, press: true, running: "pb-border pb-symbol spin spin spin" },
  { style: "connected", mock: { connected: true, startDuration: 5 }, running: "pb-ring-ok pb-ring-ok pb-ring-ok" },
  { style: "error", mock: { selectedId: 1, tunnelError: "Failed to start xray: exit status 23", connectDelay: 300 }, press: true, running: "pb-ring-bad pb-ring-bad" },
];

describe("endless animations", () => {
  for (const s of states) {
    test(`${s.style}: its own run, move only opacity and transform, pause while inactive, stop under reduced motion`, async () => {
      const { page, context } = await signedInPage(env.browser, env.server.url, s.mock);
      if (s.press) await page.locator(".pb-button").click();
      await until(() => page.getByTestId("power").getAttribute("data-style"), s.style);
      if (s.style === "connected") {
        // The checks' own pulses end once their answers are in.
        await page.getByTestId("dns").getByText("DNS Protected").waitFor();
        await page.getByTestId("ip").getByText("203.0.113.7", { exact: false }).waitFor();
      }
      await until(() => names(page), s.running);
      for (const a of await endless(page)) {
        assert.equal(a.state, "running", `${a.name} on ${a.on}`);
        assert.ok(a.moves.length > 0 && a.moves.every((p) => p === "opacity" || p === "transform"), `${a.name} on ${a.on} moves ${a.moves}`);
      }

      const states = async () => [...new Set((await endless(page)).map((a) => a.state))].join(" ");
      if (s.running) {
        await page.evaluate(() => document.documentElement.classList.add("nuo-window-inactive"));
        await until(states, "paused");
        await page.evaluate(() => document.documentElement.classList.remove("nuo-window-inactive"));
        await until(states, "running");
      }

      await page.emulateMedia({ reducedMotion: "reduce" });
      await until(() => names(page), "");
      await page.emulateMedia({ reducedMotion: "no-preference" });
      await until(() => names(page), s.running);
      await context.close();
    });
  }

  test("idle: the glow breathes three times, moving only opacity, and afresh each time the window comes back", async () => {
    const { page, context } = await signedInPage(env.browser, env.server.url);
    await until(() => page.getByTestId("power").getAttribute("data-style"), "idle");
    const glow = () =>
      page.evaluate(() =>
        document.getAnimations()
          .filter((a) => a.animationName.startsWith("pb-glow"))
          .map((a) => ({
            name: a.animationName,
            iterations: a.effect.getTiming().iterations,
            time: a.currentTime,
            moves: [...new Set(a.effect.getKeyframes().flatMap(Object.keys))]
              .filter((k) => !["offset", "computedOffset", "easing", "composite"].includes(k)),
          })));
    const glowNames = async () => (await glow()).map((a) => a.name).sort().join(" ");
    await until(glowNames, "pb-glow-narrow pb-glow-wide");
    for (const a of await glow()) {
      assert.equal(a.iterations, 3, a.name);
      assert.deepEqual(a.moves, ["opacity"], a.name);
    }
    await page.waitForTimeout(1200);
    await page.evaluate(() => document.documentElement.classList.add("nuo-window-inactive"));
    await until(glowNames, "");
    await page.evaluate(() => document.documentElement.classList.remove("nuo-window-inactive"));
    await until(glowNames, "pb-glow-narrow pb-glow-wide");
    for (const a of await glow()) assert.ok(a.time < 1000, `${a.name} starts afresh, at ${a.time} ms`);
    await page.emulateMedia({ reducedMotion: "reduce" });
    await until(glowNames, "");
    await context.close();
  });

  test("the other screens run none once loaded", async () => {
    const { page, context } = await signedInPage(env.browser, env.server.url);
    await page.locator('[data-tab="locations"]').click();
    await page.getByTestId("region-row").first().waitFor();
    await until(() => names(page), "");
    await page.locator('[data-tab="profile"]').click();
    await page.locator(".profile").waitFor();
    await until(() => names(page), "");
    await context.close();
  });
});

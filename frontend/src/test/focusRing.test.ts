import { describe, expect, it } from "vitest";
import css from "../styles.css?raw";

// The colour variables of one palette as the style sheet sets them, light over dark.
function palette(theme: "dark" | "light"): Record<string, string> {
  const vars: Record<string, string> = {};
  const blocks = [...css.matchAll(/:root(\[data-theme="light"\])?\s*\{([^}]*)\}/g)];
  for (const [, light, body] of blocks) {
    if (light && theme === "dark") continue;
    for (const [, name, value] of body.matchAll(/(--[\w-]+):\s*([^;]+);/g)) vars[name] = value.trim();
  }
  const resolve = (v: string): string => v.replace(/var\((--[\w-]+)\)/g, (_, n: string) => resolve(vars[n]));
  return Object.fromEntries(Object.entries(vars).map(([k, v]) => [k, resolve(v)]));
}

const rgb = (hex: string) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
const over = (top: string, share: number, under: string) =>
  "#" + rgb(top).map((c, i) => Math.round(c * share + rgb(under)[i] * (1 - share)).toString(16).padStart(2, "0")).join("");
const luminance = (hex: string) => {
  const [r, g, b] = rgb(hex).map((c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const contrast = (a: string, b: string) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

describe("focus ring", () => {
  it.each(["dark", "light"] as const)("stands out at 3:1 or more from every surface it is drawn on (%s)", (theme) => {
    const p = palette(theme);
    const ring = p["--focus-ring"];
    expect(ring).toMatch(/^#[0-9a-f]{6}$/i);
    const bg = p["--nuo-bg"];
    const surfaces = {
      page: bg,
      card: p["--nuo-accent"],
      "title bar": over(p["--nuo-accent"], 0.6, bg),
      "navigation bar": over(p["--nuo-accent"], 0.8, bg),
      row: over(p["--nuo-accent"], 0.4, bg),
      "selected row": over(p["--nuo-primary"], 0.12, bg),
    };
    for (const [where, colour] of Object.entries(surfaces)) {
      expect(contrast(ring, colour), `${theme} ring on ${where} ${colour}`).toBeGreaterThanOrEqual(3);
    }
  });

  it("measures contrast as WCAG does", () => {
    expect(contrast("#ffffff", "#000000")).toBeCloseTo(21, 5);
    expect(contrast("#6c757d", "#1a1a2e")).toBeCloseTo(3.64, 2);
  });
});

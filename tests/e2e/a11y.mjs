// Accessibility checks on a page: axe-core's audit, and the accessibility tree as Chromium gives it
// to screen readers, written beside the screenshots.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { shotDir } from "./harness.mjs";

const axeSource = readFileSync(new URL("./node_modules/axe-core/axe.min.js", import.meta.url), "utf8");

// Text and background pairs of the given palette (and the fixed colours the design sets beside it)
// that stay below WCAG AA: the palette is kept as it is. Each is text on the background as Chromium
// composes it, with the ratio axe measures.
export const paletteContrastPairs = [
  // dark
  ["#6c757d", "#1a1a2e", 3.63, "--nuo-muted on --nuo-bg"],
  ["#6c757d", "#16213e", 3.38, "--nuo-muted on --nuo-accent"],
  ["#6c757d", "#181e38", 3.49, "--nuo-muted on --nuo-accent 60 % (language toggle)"],
  ["#6c757d", "#17203b", 3.42, "--nuo-muted on --nuo-accent 80 % (navigation bar)"],
  ["#6c757d", "#292e43", 2.85, "--nuo-muted on --nuo-muted 20 % over a row (flag badge)"],
  ["#e74c3c", "#1a1a2e", 4.46, "--nuo-error on --nuo-bg"],
  ["#ffffff", "#4ecca3", 2.0, "white on --nuo-primary (save, active theme, Reload)"],
  ["#ffffff", "#e74c3c", 3.82, "white on --nuo-error (Logout, Disconnect VPN)"],
  // light
  ["#7c8594", "#f5f7fa", 3.46, "--nuo-muted on --nuo-bg"],
  ["#7c8594", "#ffffff", 3.72, "--nuo-muted on --nuo-accent"],
  ["#7c8594", "#fbfcfd", 3.62, "--nuo-muted on --nuo-accent 60 % (language toggle)"],
  ["#7c8594", "#fdfdfe", 3.66, "--nuo-muted on --nuo-accent 80 % (navigation bar)"],
  ["#7c8594", "#e0e3e7", 2.89, "--nuo-muted on --nuo-muted 20 % over a row (flag badge)"],
  ["#2eab7f", "#f5f7fa", 2.69, "--nuo-primary on --nuo-bg"],
  ["#2eab7f", "#ffffff", 2.89, "--nuo-primary on --nuo-accent"],
  ["#2eab7f", "#fbfcfd", 2.82, "--nuo-primary on --nuo-accent 60 % (language toggle)"],
  ["#2eab7f", "#e8f5f1", 2.58, "--nuo-primary on --nuo-primary 10 % (active tab)"],
  ["#2eab7f", "#d7ece8", 2.35, "--nuo-primary on --nuo-primary 15 % (locations Retry)"],
  ["#f5f7fa", "#2eab7f", 2.69, "--nuo-bg on --nuo-primary (sign-in, verify, chosen factor)"],
  ["#ffffff", "#2eab7f", 2.89, "white on --nuo-primary (save, active theme, Reload)"],
];
const allowed = new Set(paletteContrastPairs.map(([fg, bg]) => `${fg} on ${bg}`));

// axe's findings that count: critical, serious and moderate ones, less the palette's own pairs,
// which are returned apart with their ratios.
export async function audit(page) {
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  const result = await page.evaluate(() =>
    window.axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"] },
      resultTypes: ["violations"],
    }));
  const pair = (node) => node.any[0]?.data && `${node.any[0].data.fgColor} on ${node.any[0].data.bgColor}`;
  const found = [];
  const palettePairs = [];
  for (const v of result.violations) {
    if (!["critical", "serious", "moderate"].includes(v.impact)) continue;
    for (const n of v.nodes) {
      if (v.id === "color-contrast" && allowed.has(pair(n))) palettePairs.push(`${pair(n)} ${n.any[0].data.contrastRatio}: ${n.target.join(" ")}`);
      else found.push(`${v.impact} ${v.id}: ${n.target.join(" ")} ${pair(n) ?? ""} ${n.failureSummary?.split("\n")[1] ?? ""}`.trim());
    }
  }
  return { found, palettePairs };
}

// The accessibility tree as Chromium exposes it, one node a line: role, name, and states.
export async function accessibilityTree(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  await cdp.detach();
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  const lines = [];
  const walk = (node, depth) => {
    const role = node.role?.value;
    const shown = !node.ignored && !["generic", "none", "InlineTextBox", "LineBreak"].includes(role)
      && !(role === "StaticText" && byId.get(node.parentId)?.name?.value === node.name?.value);
    if (shown) {
      const states = (node.properties ?? [])
        .filter((p) => ["checked", "pressed", "disabled", "focused", "live", "modal", "level", "busy", "current", "expanded"].includes(p.name))
        .filter((p) => p.value.value !== false && p.value.value !== "false")
        .map((p) => (p.value.value === true || p.value.value === "true" ? p.name : `${p.name}=${p.value.value}`));
      const name = node.name?.value ? ` "${node.name.value}"` : "";
      lines.push(`${"  ".repeat(depth)}${role}${name}${states.length ? ` [${states.join(", ")}]` : ""}`);
    }
    for (const id of node.childIds ?? []) {
      const child = byId.get(id);
      if (child) walk(child, shown ? depth + 1 : depth);
    }
  };
  walk(nodes[0], 0);
  return lines.join("\n") + "\n";
}

export function writeBesideShots(name, text) {
  mkdirSync(shotDir, { recursive: true });
  writeFileSync(join(shotDir, name), text);
}

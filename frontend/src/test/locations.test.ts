import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { flagFiles } from "../../plugins/flagFiles";
import { alpha3ToAlpha2 } from "../locations/alpha3";
import { flagChoice } from "../locations/flags";
import { clampMenu, parsePins, togglePin, visibleCustomServers, visibleRegions, type Location } from "../locations/regions";

describe("alpha3ToAlpha2", () => {
  it("holds the UN members, the six territories and Kosovo, each a distinct two-letter code", () => {
    const rows = Object.entries(alpha3ToAlpha2);
    expect(rows).toHaveLength(200);
    for (const [a3, a2] of rows) {
      expect(a3).toMatch(/^[A-Z]{3}$/);
      expect(a2).toMatch(/^[A-Z]{2}$/);
    }
    expect(new Set(rows.map(([, a2]) => a2)).size).toBe(200);
  });

  it.each([
    ["DEU", "DE"], ["GBR", "GB"], ["USA", "US"], ["RUS", "RU"], ["KOR", "KR"], ["PRK", "KP"], ["SRB", "RS"],
    ["MNE", "ME"], ["SSD", "SS"], ["TLS", "TL"], ["SWZ", "SZ"], ["MKD", "MK"], ["PSE", "PS"], ["TWN", "TW"],
    ["HKG", "HK"], ["MAC", "MO"], ["CUW", "CW"], ["SXM", "SX"], ["XKX", "XK"], ["VAT", undefined], ["ABW", undefined],
  ])("%s", (a3, a2) => expect(alpha3ToAlpha2[a3]).toBe(a2));
});

describe("flagChoice", () => {
  it.each([
    ["DEU", "/flags/de.svg", "DE"],
    ["deu", "/flags/de.svg", "DE"],
    ["XKX", "/flags/xk.svg", "XK"],
    ["GBR", "/flags/gb.svg", "GB"],
    // Outside the table: no file is asked for, the badge shows at once.
    ["ABW", "", "AB"],
    ["abw", "", "AB"],
    ["", "", ""],
  ])("%s", (code, src, badge) => expect(flagChoice(code)).toEqual({ src, badge }));
});

describe("flagFiles", () => {
  it("copies one existing picture of the package per country of the table, to the name the page asks for", () => {
    const files = flagFiles();
    expect(files.map((f) => f.fileName).sort()).toEqual(Object.keys(alpha3ToAlpha2).map((a3) => flagChoice(a3).src.slice(1)).sort());
    for (const f of files) expect(readFileSync(f.source, "utf8"), f.source).toMatch(/^<svg[^>]*xmlns="http:\/\/www\.w3\.org\/2000\/svg"/);
  });
});

const loc = (id: number, name: string, alpha3code: string): Location => ({ id, name, alpha3code, icon: "" });
const catalogue = [
  loc(1, "Bangladesh", "BGD"), loc(2, "Germany", "DEU"), loc(3, "Sweden", "SWE"), loc(4, "Andorra", "AND"), loc(5, "Finland", "FIN"),
];

describe("visibleRegions", () => {
  const view = (pins: string[], q: string) =>
    visibleRegions(catalogue, pins, q).map((r) => `${r.allHeaderBefore ? "|" : ""}${r.region.alpha3code}${r.pinned ? "*" : ""}`);

  it.each([
    [[], "", ["|BGD", "DEU", "SWE", "AND", "FIN"]],
    [["FIN", "DEU"], "", ["DEU*", "FIN*", "|BGD", "SWE", "AND"]],
    [["FIN", "XXX"], "", ["FIN*", "|BGD", "DEU", "SWE", "AND"]],
    [["BGD", "DEU", "SWE", "AND", "FIN"], "", ["BGD*", "DEU*", "SWE*", "AND*", "FIN*"]],
    [[], "deu", ["DEU"]],
    [[], "DE", ["BGD", "DEU", "SWE"]],
    [["SWE"], "de", ["SWE*", "BGD", "DEU"]],
    [[], "zzz", []],
  ])("pins %j search %j", (pins, q, want) => expect(view(pins, q)).toEqual(want));
});

describe("pins and the rest", () => {
  it.each([
    ["", []],
    ["DEU", ["DEU"]],
    ["#DEU##NLD#", ["DEU", "NLD"]],
  ])("parse %j", (text, want) => expect(parsePins(text)).toEqual(want));

  it("adds at the end and removes in place", () => {
    expect(togglePin(["FIN", "DEU"], "NLD").join("#")).toBe("FIN#DEU#NLD");
    expect(togglePin(["FIN", "DEU", "NLD"], "DEU").join("#")).toBe("FIN#NLD");
  });

  it("filters custom servers by name only", () => {
    const servers = [{ id: "a", name: "Home Box", address: "de.example" }, { id: "b", name: "Office", address: "x" }];
    expect(visibleCustomServers(servers, "").map((s) => s.id)).toEqual(["a", "b"]);
    expect(visibleCustomServers(servers, "BOX").map((s) => s.id)).toEqual(["a"]);
    expect(visibleCustomServers(servers, "de")).toEqual([]);
  });

  it.each([
    [10, 20, 10, 20],
    [390, 620, 300, 600],
  ])("menu at %i,%i", (x, y, wx, wy) => expect(clampMenu(x, y)).toEqual({ x: wx, y: wy }));
});

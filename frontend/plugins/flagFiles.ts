import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import type { Plugin } from "vite";
import { alpha3ToAlpha2 } from "../src/locations/alpha3.ts";
import { flagFileName } from "../src/locations/flags.ts";

// flag-icons (MIT): the 4:3 pictures, nearest to the rows' 24×16 slot.
const sourceDir = join(dirname(createRequire(import.meta.url).resolve("flag-icons/package.json")), "flags", "4x3");

// The page's flags: one per country of the alpha-3 table, as the page's own file name and the
// package's file it is copied from.
export function flagFiles(): { fileName: string; source: string }[] {
  return [...new Set(Object.values(alpha3ToAlpha2))].sort().map((a2) => ({
    fileName: flagFileName(a2),
    source: join(sourceDir, `${a2.toLowerCase()}.svg`),
  }));
}

// Writes the flags into the build as files of their own (not into the script or the style sheet,
// so the first load does not grow and a picture is read only when its row comes into view); the
// dev server serves the same names.
export function shippedFlags(): Plugin {
  const byPath = new Map(flagFiles().map((f) => [`/${f.fileName}`, f.source]));
  return {
    name: "nuo-flags",
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const source = byPath.get((req.url ?? "").split("?")[0]);
        if (!source) return next();
        res.setHeader("Content-Type", "image/svg+xml");
        res.end(readFileSync(source));
      });
    },
    generateBundle() {
      for (const [path, source] of byPath)
        this.emitFile({ type: "asset", fileName: path.slice(1), source: readFileSync(source) });
    },
  };
}

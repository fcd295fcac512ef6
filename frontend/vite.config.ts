import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { shippedFlags } from "./plugins/flagFiles.ts";

// The page's Content Security Policy. Every build writes it as the first element of <head>; the
// Linux window also sends it as a header with each page file. The page's own files only (no
// inline script or style, no eval), no connection anywhere (the back end is reached through the
// host's bridge), and images from the page (its flags among them) and data: addresses only.
export function contentSecurityPolicy(): string {
  return [
    "default-src 'none'",
    "script-src 'self'",
    "style-src 'self'",
    "img-src 'self' data:",
    "font-src 'self'",
    "connect-src 'self'",
    "base-uri 'none'",
    "form-action 'none'",
    "frame-src 'none'",
    "object-src 'none'",
  ].join("; ");
}

function pagePolicy(): Plugin {
  return {
    name: "nuo-content-security-policy",
    apply: "build",
    transformIndexHtml: () => [
      {
        tag: "meta",
        attrs: { "http-equiv": "Content-Security-Policy", content: contentSecurityPolicy() },
        injectTo: "head-prepend",
      },
    ],
  };
}

// Relative addresses: the hosts serve the files from the page root of an embedded file set.
export default defineConfig(() => {
  return {
    base: "./",
    plugins: [react(), pagePolicy(), shippedFlags()],
    build: {
      outDir: "dist",
      emptyOutDir: true,
      assetsInlineLimit: 0,
      cssCodeSplit: false,
      modulePreload: { polyfill: false },
      rollupOptions: { output: { manualChunks: undefined } },
    },
    test: {
      include: ["src/**/*.test.ts"],
      // The style sheet's text is read by the focus-ring contrast test.
      css: true,
    },
  };
});

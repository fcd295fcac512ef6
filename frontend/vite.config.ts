import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// Relative addresses: the hosts serve the files from the page root of an embedded file set.
export default defineConfig({
  base: "./",
  plugins: [react()],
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
});

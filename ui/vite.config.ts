// Builds the page into a handful of files that the program embeds: one page, its script and style
// sheet, the fonts, and the chunks loaded on first use (the camera readers), each name carrying
// a content hash. The embedding takes every file of the output, whatever its name.
import { defineConfig } from "vitest/config";

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    target: "es2020",
    // Every asset stays a file of its own: the content-security policy and the embedded table
    // both expect real paths, and nothing may be inlined as script.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: { environment: "node", include: ["src/**/*.test.ts"] },
});

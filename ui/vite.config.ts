// Builds the page into a handful of files that the program embeds: one page, one script, one
// style sheet and the fonts, each asset name carrying a content hash.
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
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: { environment: "node", include: ["src/**/*.test.ts"] },
});

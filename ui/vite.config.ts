import { defineConfig } from "vitest/config";

// One page, one script bundle, one style sheet, with fixed names: the native side links
// them into the program and serves them from its own URL scheme.
export default defineConfig({
  base: "/",
  build: {
    outDir: process.env.HOLVEX_UI_OUT ?? "dist",
    emptyOutDir: true,
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    target: "es2020",
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/index.js",
        assetFileNames: "assets/[name][extname]",
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});

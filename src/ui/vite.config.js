import { defineConfig } from "vite";

// The output folder is given on the command line (a folder of the CMake build).
export default defineConfig({
  base: "/",
  // JSX without a plugin: React's automatic runtime, compiled by Vite itself.
  oxc: { jsx: { runtime: "automatic" } },
  build: {
    // The web view loads module scripts natively; no preload polyfill.
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
});

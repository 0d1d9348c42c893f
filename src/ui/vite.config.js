import { defineConfig } from "vite";

// The backend address the page holds (diagnostic records, registration page)
// is the build's OXEL_SERVER_URL, which cmake/page.cmake passes in the
// environment. The output folder is given on the command line.
const serverUrl = process.env.OXEL_SERVER_URL;
if (!serverUrl) {
  throw new Error("OXEL_SERVER_URL is not set: the page is built by CMake (cmake/page.cmake), which passes it.");
}
if (!URL.canParse(serverUrl)) {
  throw new Error(`OXEL_SERVER_URL is not an address: '${serverUrl}'.`);
}

export default defineConfig({
  base: "/",
  define: { __OXEL_SERVER_URL__: JSON.stringify(serverUrl) },
  // JSX without a plugin: React's automatic runtime, compiled by Vite itself.
  oxc: { jsx: { runtime: "automatic" } },
  build: {
    // The web view loads module scripts natively; no preload polyfill.
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
});

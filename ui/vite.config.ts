import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig } from "vite";
import { productVersion } from "./productVersion.mjs";

// Lato comes as TrueType from the system's font package (fonts-lato, installed
// by scripts/setup.sh); the PDF renderer embeds it. Said here, once, so a
// missing package fails the build with its name rather than a bare path.
const latoDir = "/usr/share/fonts/truetype/lato";
if (!existsSync(resolve(latoDir, "Lato-Regular.ttf"))) {
  throw new Error(`Lato TrueType files are missing from ${latoDir}: run scripts/setup.sh (package fonts-lato)`);
}
// Caladea, the serif of the report titles, likewise (fonts-crosextra-caladea).
const caladeaDir = "/usr/share/fonts/truetype/crosextra";
if (!existsSync(resolve(caladeaDir, "Caladea-Regular.ttf"))) {
  throw new Error(`Caladea TrueType files are missing from ${caladeaDir}: run scripts/setup.sh (package fonts-crosextra-caladea)`);
}

// Two pages: "index.html" for the window "main" and "splash.html" for the
// window "splash". The output folder is chosen by the caller (the CMake step
// passes --outDir); every file lands at the root or under "assets/".
export default defineConfig({
  base: "/",
  clearScreen: false,
  define: { __VELK_VERSION__: JSON.stringify(productVersion()) },
  resolve: { alias: { "velk-lato": latoDir, "velk-caladea": caladeaDir } },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    target: "es2022",
    assetsDir: "assets",
    emptyOutDir: true,
    reportCompressedSize: false,
    // pdfmake is one chunk of about 800 kB, loaded only when a report is rendered.
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        splash: resolve(import.meta.dirname, "splash.html"),
      },
    },
  },
});

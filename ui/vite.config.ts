import { resolve } from "node:path";
import { defineConfig } from "vite";

// Two pages: "index.html" for the window "main" and "splash.html" for the
// window "splash". The output folder is chosen by the caller (the CMake step
// passes --outDir); every file lands at the root or under "assets/".
export default defineConfig({
  base: "/",
  clearScreen: false,
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    target: "es2022",
    assetsDir: "assets",
    emptyOutDir: true,
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        splash: resolve(import.meta.dirname, "splash.html"),
      },
    },
  },
});

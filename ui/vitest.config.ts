import { defineConfig } from "vitest/config";
import { productVersion } from "./productVersion.mjs";

export default defineConfig({
  define: { __VELK_VERSION__: JSON.stringify(productVersion()) },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.ts"],
    restoreMocks: true,
  },
});

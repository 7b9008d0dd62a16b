// The product version for the page build: VELK_VERSION as CMake passes it
// (the project's VERSION), else read from the top-level CMakeLists.txt, the
// one place the version is written.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";

export function productVersion() {
  const given = process.env.VELK_VERSION;
  if (given) return given;
  const cmake = readFileSync(resolve(import.meta.dirname, "..", "CMakeLists.txt"), "utf8");
  const found = /project\(\s*velk\s+VERSION\s+([0-9][0-9.]*)/.exec(cmake);
  if (!found) throw new Error("the product version is missing from CMakeLists.txt (project(velk VERSION …))");
  return found[1];
}

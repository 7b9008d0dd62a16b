// @vitest-environment node
// The panels and the shared page pieces take the command client and the visit
// session from the context the shell hands a panel: none of them imports the
// shell, so every arrow between the three runs from the shell down.

import { readFileSync, readdirSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), "../src");
const SHELL = join(SRC, "shell");

/** The modules a source names: imports and re-exports (type-only ones too) and dynamic imports. */
function importedModules(source: string): string[] {
  const named = /\b(?:import|export)\s+(?:type\s+)?(?:[\w$*{}\s,]+?\s+from\s+)?["']([^"']+)["']|\bimport\s*\(\s*["']([^"']+)["']\s*\)/g;
  return [...source.matchAll(named)].map((m) => m[1] ?? m[2]);
}

/** The shell modules that the file at `file` imports. */
function shellImports(file: string, source: string): string[] {
  return importedModules(source).filter((spec) => {
    if (!spec.startsWith(".")) return false;
    const target = resolve(dirname(file), spec);
    return target === SHELL || target.startsWith(SHELL + sep);
  });
}

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return sources(path);
    return /\.(ts|js|mjs)$/.test(e.name) ? [path] : [];
  });
}

describe("imports of the shell", () => {
  const panel = join(SRC, "panels", "Example.ts");
  it.each([
    ['import { ipc } from "../shell/context";', ["../shell/context"]],
    ['import type { HostOptions } from "../shell/moduleHost";', ["../shell/moduleHost"]],
    ['import {\n  startApp,\n  machineLines,\n} from "../shell/app";', ["../shell/app"]],
    ['export { visit } from "../shell/context";', ["../shell/context"]],
    ['const app = await import("../shell/app");', ["../shell/app"]],
    ['import "../shell";', ["../shell"]],
    ['import { h } from "../lib/dom";\nimport { ring } from "./shellRing";', []],
  ])("%s", (source, found) => expect(shellImports(panel, source)).toEqual(found));

  it("none from the panels or the shared page pieces", () => {
    const offences = [join(SRC, "panels"), join(SRC, "lib")].flatMap(sources).flatMap((file) =>
      shellImports(file, readFileSync(file, "utf8")).map((spec) => `${relative(SRC, file)} imports ${spec}`));
    expect(offences).toEqual([]);
  });
});

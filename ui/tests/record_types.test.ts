import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const here = dirname(fileURLToPath(import.meta.url));
const fixture = join(here, "fixtures", "record_types");
const tsc = join(here, "..", "node_modules", ".bin", "tsc");
const generator = join(here, "..", "..", "src", "lib", "tools", "gen_record_types.mjs");

describe("the pages' record types", () => {
  // The type check of the page build, on panel-style reads of one command's
  // answer: the marked reads of keys its record does not have are the only errors.
  it("fail the type check on a key the record does not have, and only there", () => {
    const run = spawnSync(tsc, ["-p", join(fixture, "tsconfig.json"), "--pretty", "false"], { encoding: "utf8" });
    const errors = `${run.stdout}${run.stderr}`
      .split("\n")
      .map((line) => /panel_reads\.ts\((\d+),\d+\): error (TS\d+): (.*)/.exec(line))
      .filter((m) => m !== null)
      .map((m) => ({ line: Number(m[1]), code: m[2], names: /'([A-Za-z]+)'/.exec(m[3])?.[1] }));
    const expected = readFileSync(join(fixture, "panel_reads.ts"), "utf8")
      .split("\n")
      .flatMap((text, i) => {
        const marked = /expect-error: ([A-Za-z]+)/.exec(text);
        return marked ? [{ line: i + 1, code: "TS2339", names: marked[1] }] : [];
      });
    expect(expected.length).toBe(2);
    expect(errors).toEqual(expected);
    expect(run.status).not.toBe(0);
  }, 120_000);

  // Every form the records' shapes take, as the pages declare it.
  it("declare each form of a record's fields and each command's answer", () => {
    const dir = mkdtempSync(join(tmpdir(), "record-types-"));
    try {
      const out = join(dir, "records.ts");
      const run = spawnSync(process.execPath, [generator, "--shapes", join(fixture, "shapes.json"), "--ts", out], { encoding: "utf8" });
      expect(run.stderr).toBe("");
      const text = readFileSync(out, "utf8");
      expect(text.slice(text.indexOf("export type Mood"))).toBe([
        'export type Mood = "calm" | "loud";',
        "",
        'export type Step = "Stay" | { Move: Tail };',
        "",
        "export type Tail = {",
        "  note: string;",
        "};",
        "",
        "export type Thing = Tail & {",
        "  name: string;",
        "  count?: number;",
        "  label: string | null;",
        '  items: ("a" | "b")[];',
        "  scores: { [key: string]: number };",
        "  mood: Mood;",
        "  extra: unknown;",
        "  on: boolean;",
        '  "odd-key": string;',
        "};",
        "",
        "/** What each command answers, by command name. */",
        "export type CommandResults = {",
        "  step_next: Step | null;",
        "  thing_clear: null;",
        "  thing_read: Thing;",
        "  things_list: Thing[];",
        "};",
        "",
      ].join("\n"));
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("refuse a reference to a type that is not defined", () => {
    const dir = mkdtempSync(join(tmpdir(), "record-types-"));
    try {
      const shapes = join(dir, "shapes.json");
      writeFileSync(shapes, JSON.stringify({ commands: { a_read: { ref: "Missing" } }, types: {} }));
      const run = spawnSync(process.execPath, [generator, "--shapes", shapes, "--ts", join(dir, "records.ts")], { encoding: "utf8" });
      expect(run.status).toBe(1);
      expect(run.stderr).toBe('gen_record_types: "Missing" is referred to but not defined\n');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const here = dirname(fileURLToPath(import.meta.url));
const fixture = join(here, "fixtures", "record_types");
const tsc = join(here, "..", "node_modules", ".bin", "tsc");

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
});

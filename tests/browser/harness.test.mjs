// The harness's own guard: a process watching a folder outside its run's tree
// is named, one watching only inside it is not.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, test } from "node:test";

import { until, watchesOutside } from "./harness.mjs";

const base = mkdtempSync("/tmp/velk-bt-guard-");
const tree = join(base, "run");
const elsewhere = join(base, "other");
mkdirSync(elsewhere);
after(() => rmSync(base, { recursive: true, force: true }));

// A node process that watches `folders` (inotify on Linux) and says so.
async function watcher(folders) {
  const code = `const fs = require("node:fs");
    for (const f of ${JSON.stringify(folders)}) fs.watch(f, () => {});
    process.stdout.write("ready\\n"); setInterval(() => {}, 1000);`;
  const child = spawn(process.execPath, ["-e", code], { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  await until("the watcher to start", () => out.includes("ready"));
  return child;
}

test("marks inside the run's tree pass and one outside it is named", async () => {
  const inner = join(tree, "tmp", "deep");
  mkdirSync(inner, { recursive: true });
  const inside = await watcher([tree, inner]);
  try {
    assert.deepEqual(watchesOutside(inside.pid, tree), []);
  } finally {
    inside.kill("SIGKILL");
  }
  const mixed = await watcher([inner, elsewhere]);
  try {
    const outside = watchesOutside(mixed.pid, tree);
    assert.equal(outside.length, 1, outside.join("; "));
    assert.deepEqual(watchesOutside(mixed.pid, base), []);
  } finally {
    mixed.kill("SIGKILL");
  }
});

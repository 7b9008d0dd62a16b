// What the build tools of this folder share: failing with the tool's name,
// reading "--name value" arguments, and writing a generated file only when its
// text changes (so that what depends on it is not rebuilt for nothing).

import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";

// A function that prints "tool: message" to standard error and exits with 1.
export function failer(tool) {
  return (message) => {
    process.stderr.write(`${tool}: ${message}\n`);
    process.exit(1);
  };
}

// {name: value} from "--name value" pairs; fails with `usage` when one of the
// `required` names is missing.
export function parseArgs(argv, required, usage, fail) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    const value = argv[i + 1];
    if (!name?.startsWith("--") || value === undefined) fail(`bad arguments: ${argv.join(" ")}`);
    args[name.slice(2)] = value;
  }
  if (required.some((name) => !args[name])) fail(`usage: ${usage}`);
  return args;
}

export function writeIfChanged(path, text) {
  if (existsSync(path) && readFileSync(path, "utf8") === text) return;
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

// Reads the command data file (src/lib/commands.table, its format is described
// at its top) and writes what is generated from it, each output when asked:
//   --ts             the pages' command list, the optional defaults the
//                    wrappers send and the stated argument keys
//                    (ui/src/lib/commands.ts)
//   --header         the command table test's expectations (a C++ header)
//   --registrations  a folder: each family's register_<family>_commands
//                    (<family>_registry.cpp) and the composition root's list
//                    of families (command_families.h)
//   --index          where each command lives whose name does not start with
//                    its folder's name (a text file)
//
//   node gen_commands.mjs --table <commands.table> [--ts <file>] [--header <file>]
//        [--registrations <folder>] [--index <file>] [--stamp <file>]
//
// Each output is rewritten only when its text changes; the stamp, when given,
// is touched on every run. The outputs are rendered by the render* functions
// from the one parsed table (parseTable), so a further output is one more
// function and one more option.

import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";

import { failer, parseArgs, writeIfChanged } from "./tool_cli.mjs";

const stop = failer("gen_commands");
let tablePath = "commands.table";

// Fails with the table's file and line when one is given.
function fail(message, line) {
  stop(line === undefined ? message : `${tablePath}:${line}: ${message}`);
}

const NAME = /^[a-z][a-z0-9]*(_[a-z0-9]+)*$/;
const KEY = /^[a-z][A-Za-z0-9]*$/;
const SUBSYSTEM = /^[A-Z][A-Za-z0-9]*$/;
const HOME = /^[a-z][a-z0-9_]*(\/[a-z][a-z0-9_]*)?$/;
const HANDLER = /^[a-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*$/;
const SCALARS = new Set(["string", "bool", "u8", "u16", "u32", "u64", "i8", "i16", "i32", "i64", "f32", "f64", "json"]);
const GENERICS = new Set(["list", "map", "nullable"]);

function validType(word) {
  const generic = /^([a-z]+)<(.+)>$/.exec(word);
  if (generic) return GENERICS.has(generic[1]) && validType(generic[2]);
  return SCALARS.has(word) || /^[A-Z][A-Za-z0-9]*$/.test(word);
}

// Splits "a, b = \"x, y\"" at the commas outside quotes.
function splitArguments(text, line) {
  const parts = [];
  let current = "";
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      current += c;
      if (c === "\\") current += text[++i] ?? "";
      else if (c === '"') quoted = false;
    } else if (c === '"') {
      quoted = true;
      current += c;
    } else if (c === ",") {
      parts.push(current.trim());
      current = "";
    } else {
      current += c;
    }
  }
  if (quoted) fail("unterminated string in the arguments", line);
  if (current.trim() !== "" || parts.length > 0) parts.push(current.trim());
  return parts;
}

function parseArgument(text, line) {
  const m = /^([A-Za-z0-9_]+)(\?)?\s*:\s*([A-Za-z0-9_<>]+)\s*(?:=\s*(.+))?$/.exec(text);
  if (!m) fail(`cannot read the argument "${text}" (key: type, key?: type or key?: type = default)`, line);
  const [, key, optional, type, defaultText] = m;
  if (!KEY.test(key)) fail(`argument key "${key}" is not camelCase`, line);
  if (!validType(type)) fail(`unknown type word "${type}" of argument "${key}"`, line);
  const argument = { key, required: optional !== "?", type };
  if (defaultText !== undefined) {
    if (argument.required) fail(`required argument "${key}" has a default`, line);
    try {
      argument.default = JSON.parse(defaultText);
    } catch {
      fail(`the default of "${key}" is not a JSON literal: ${defaultText}`, line);
    }
  }
  return argument;
}

function parseTable(text) {
  const commands = [];
  const seen = new Map();
  text.split("\n").forEach((raw, index) => {
    const line = index + 1;
    const body = raw.trim();
    if (body === "" || body.startsWith("#")) return;
    const m = /^(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)(?:\s+\((.*)\))?$/.exec(body);
    if (!m) fail("expected: name subsystem kind page family handler [(arguments)]", line);
    const [, name, owner, kind, page, home, handler, argumentText] = m;
    if (!NAME.test(name)) fail(`"${name}" is not a snake_case command name`, line);
    if (seen.has(name)) fail(`${name} is listed twice (first on line ${seen.get(name)})`, line);
    seen.set(name, line);
    if (!SUBSYSTEM.test(owner)) fail(`"${owner}" is not a subsystem name`, line);
    if (kind !== "sync" && kind !== "async") fail(`kind "${kind}" is neither sync nor async`, line);
    if (page !== "ui" && page !== "-") fail(`page "${page}" is neither ui nor -`, line);
    if (home !== "-" && !HOME.test(home)) fail(`family "${home}" is neither folder, folder/family nor -`, line);
    if (handler !== "-" && !HANDLER.test(handler)) fail(`handler "${handler}" is not a qualified function name`, line);
    if ((home === "-") !== (handler === "-")) fail("a command has both a family and a handler, or neither", line);
    let args = null;
    if (argumentText !== undefined) {
      args = splitArguments(argumentText, line).map((a) => parseArgument(a, line));
      const keys = new Set();
      for (const a of args) {
        if (keys.has(a.key)) fail(`argument "${a.key}" is listed twice`, line);
        keys.add(a.key);
      }
    }
    let place = null;
    if (home !== "-") {
      if (args === null) fail(`${name} has a handler but its line states no arguments`, line);
      const [folder, family = folder] = home.split("/");
      place = { folder, family, handler };
    }
    commands.push({ name, owner, kind, page: page === "ui", args, place });
  });
  return commands;
}

const GENERATED = "Generated from src/lib/commands.table when the program is built: do not edit.";

function renderTs(commands) {
  const names = commands.filter((c) => c.page).map((c) => c.name).sort();
  const withDefaults = commands.filter((c) => c.args?.some((a) => "default" in a));
  const withKeys = commands.filter((c) => c.page && c.args?.length);
  const object = (entries) => `{ ${entries.join(", ")} }`;
  const out = [
    `// ${GENERATED}`,
    "",
    "// Every named command the pages reach, each given a plain wrapper by the",
    "// command client (wrappers with compositions replace theirs).",
    "export const COMMANDS = [",
    ...names.map((n) => `  "${n}",`),
    "] as const;",
    "",
    "/** Optional arguments that are sent as JSON null (or their default) when left out. */",
    "export const OPTIONAL_DEFAULTS: Record<string, Record<string, unknown>> = {",
    ...withDefaults.map(
      (c) =>
        `  ${c.name}: ${object(c.args.filter((a) => "default" in a).map((a) => `${a.key}: ${JSON.stringify(a.default)}`))},`,
    ),
    "};",
    "",
    "/** The argument keys of each page command whose arguments are known, in order. */",
    "export const ARGUMENT_KEYS = {",
    ...withKeys.map((c) => `  ${c.name}: [${c.args.map((a) => `"${a.key}"`).join(", ")}],`),
    "} as const;",
    "",
  ];
  return out.join("\n");
}

function renderHeader(commands) {
  const kind = (k) => (k === "sync" ? "Sync" : "Async");
  const out = [
    `// ${GENERATED}`,
    "// Every command of the program with its owner, its kind and the page",
    "// arguments its line states.",
    "#pragma once",
    "",
    "#include <span>",
    "#include <string_view>",
    "",
    '#include "dispatch/subsystem.h"',
    "",
    "namespace velk::app::command_list {",
    "",
    "struct ListedArgument {",
    "  std::string_view key;",
    "  bool required;",
    "  std::string_view type;",
    "};",
    "",
    "struct Listed {",
    "  std::string_view name;",
    "  dispatch::Subsystem owner;",
    "  dispatch::ExecKind kind;",
    "  // False when the line gives no arguments (a command not built yet).",
    "  bool arguments_stated;",
    "  std::span<const ListedArgument> arguments;",
    "};",
    "",
    "namespace arguments {",
    ...commands
      .filter((c) => c.args?.length)
      .map(
        (c) =>
          `inline constexpr ListedArgument ${c.name}[] = {${c.args
            .map((a) => `{"${a.key}", ${a.required}, "${a.type}"}`)
            .join(", ")}};`,
      ),
    "}  // namespace arguments",
    "",
    "inline constexpr Listed kAllCommands[] = {",
    ...commands.map(
      (c) =>
        `    {"${c.name}", dispatch::Subsystem::${c.owner}, dispatch::ExecKind::${kind(c.kind)}, ${c.args !== null}, ` +
        `${c.args?.length ? `arguments::${c.name}` : "{}"}},`,
    ),
    "};",
    "",
    "}  // namespace velk::app::command_list",
    "",
  ];
  return out.join("\n");
}

// The C++ type of a type word, or null for one that names a record,
// enumeration or variant (the handler's parameter gives that type).
const CXX_SCALARS = {
  string: "std::string",
  bool: "bool",
  json: "::velk::json::Value",
  f32: "float",
  f64: "double",
};
function cxxType(word) {
  const generic = /^([a-z]+)<(.+)>$/.exec(word);
  if (generic) {
    const inner = cxxType(generic[2]);
    if (inner === null) return null;
    if (generic[1] === "list") return `std::vector<${inner}>`;
    if (generic[1] === "map") return `std::map<std::string, ${inner}>`;
    return `std::optional<${inner}>`;
  }
  if (word in CXX_SCALARS) return CXX_SCALARS[word];
  const int = /^([ui])(8|16|32|64)$/.exec(word);
  if (int) return `std::${int[1] === "u" ? "u" : ""}int${int[2]}_t`;
  return null;
}

// One page argument as the forwarder's parameter: In<"key", T> or Opt<"key", T>.
function forwardSpec(a) {
  const type = cxxType(a.type);
  return `dispatch::${a.required ? "In" : "Opt"}<"${a.key}"${type === null ? "" : `, ${type}`}>`;
}

function families(commands) {
  const byFamily = new Map();
  for (const c of commands) {
    if (!c.place) continue;
    const { folder, family } = c.place;
    if (!byFamily.has(family)) byFamily.set(family, { folder, commands: [] });
    const entry = byFamily.get(family);
    if (entry.folder !== folder) fail(`family ${family} is placed in both ${entry.folder} and ${folder}`);
    entry.commands.push(c);
  }
  return byFamily;
}

// A family's register_<family>_commands: one row per command of the family,
// in the table's order. The family's header (commands/<folder>/<family>_commands.h)
// declares the handlers or includes the headers that do.
function renderRegistry(family, folder, list) {
  const kind = (k) => (k === "sync" ? "sync" : "async");
  const out = [
    `// ${GENERATED}`,
    `// The ${family} family's rows of the command table.`,
    `#include "commands/${folder}/${family}_commands.h"`,
    "",
    "#include <cstdint>",
    "#include <map>",
    "#include <optional>",
    "#include <string>",
    "#include <vector>",
    "",
    '#include "dispatch/command_table.h"',
    '#include "dispatch/forward.h"',
    "",
    "namespace velk::commands {",
    "",
    `void register_${family}_commands(dispatch::CommandTable& t) {`,
    "  using dispatch::Subsystem;",
    ...list.map((c) => {
      const specs = c.args.map(forwardSpec);
      const target = [`&::velk::${c.place.handler}`, ...specs].join(", ");
      return `  t.${kind(c.kind)}("${c.name}", Subsystem::${c.owner}, dispatch::handler<${target}>());`;
    }),
    "}",
    "",
    "}  // namespace velk::commands",
    "",
  ];
  return out.join("\n");
}

// The composition root's list of families, in the order of the table.
function renderFamilies(byFamily) {
  const names = [...byFamily.keys()];
  const out = [
    `// ${GENERATED}`,
    "// Every command family; register_product_commands adds all their rows.",
    "#pragma once",
    "",
    '#include "dispatch/command_table.h"',
    "",
    "namespace velk::commands {",
    "",
    ...names.map((f) => `void register_${f}_commands(dispatch::CommandTable& t);`),
    "",
    "inline void register_product_commands(dispatch::CommandTable& t) {",
    ...names.map((f) => `  register_${f}_commands(t);`),
    "}",
    "",
    "}  // namespace velk::commands",
    "",
  ];
  return out.join("\n");
}

function writeRegistrations(folder, commands) {
  const byFamily = families(commands);
  for (const [family, entry] of byFamily) {
    writeIfChanged(join(folder, `${family}_registry.cpp`), renderRegistry(family, entry.folder, entry.commands));
  }
  writeIfChanged(join(folder, "command_families.h"), renderFamilies(byFamily));
}

// Each command whose name does not start with its folder's name, with the
// folder and family that register it and its handler.
function renderIndex(commands) {
  const placed = commands.filter((c) => c.place && !c.name.startsWith(`${c.place.folder}_`));
  const width = Math.max(0, ...placed.map((c) => c.name.length)) + 2;
  const home = (p) => (p.family === p.folder ? p.folder : `${p.folder}/${p.family}`);
  const homeWidth = Math.max(0, ...placed.map((c) => home(c.place).length)) + 2;
  const out = [
    `# ${GENERATED}`,
    "# Commands whose name does not start with their folder's name: the folder",
    "# under src/commands (and family) that registers each, and its handler.",
    "",
    ...placed
      .slice()
      .sort((a, b) => (a.name < b.name ? -1 : 1))
      .map((c) => `${c.name.padEnd(width)}${home(c.place).padEnd(homeWidth)}${c.place.handler}`),
    "",
  ];
  return out.join("\n");
}

const args = parseArgs(process.argv.slice(2), ["table"],
  "--table <file> [--ts <file>] [--header <file>] [--registrations <folder>] [--index <file>] [--stamp <file>]", fail);
tablePath = args.table;
const commands = parseTable(readFileSync(args.table, "utf8"));
if (args.ts) writeIfChanged(args.ts, renderTs(commands));
if (args.header) writeIfChanged(args.header, renderHeader(commands));
if (args.registrations) writeRegistrations(args.registrations, commands);
if (args.index) writeIfChanged(args.index, renderIndex(commands));
if (args.stamp) {
  mkdirSync(dirname(args.stamp), { recursive: true });
  writeFileSync(args.stamp, "");
}

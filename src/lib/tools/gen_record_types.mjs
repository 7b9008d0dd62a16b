// Writes the pages' record types (ui/src/lib/records.ts) from what
// velk-record-types prints: the form of every command's answer and the
// definition of every record, enumeration and variant it reaches, taken from
// the records' own declarations (velk/base/json/type_catalogue.h describes
// the forms).
//
//   node gen_record_types.mjs --shapes <velk-record-types output> --ts <records.ts> [--stamp <file>]
//
// records.ts declares one type per named record (an object type), enumeration
// (a union of its words) and variant, and CommandResults: each command's
// answer by command name. It is rewritten only when its text changes.

import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";

import { failer, parseArgs, writeIfChanged } from "./tool_cli.mjs";

const fail = failer("gen_record_types");

const IDENTIFIER = /^[A-Za-z_$][A-Za-z0-9_$]*$/;
const SCALARS = { json: "unknown", bool: "boolean", number: "number", string: "string", null: "null" };

function typeName(name) {
  if (!IDENTIFIER.test(name)) fail(`the type name "${name}" is not an identifier`);
  return name;
}

const propertyName = (key) => (IDENTIFIER.test(key) ? key : JSON.stringify(key));
const words = (list) => (list.length === 0 ? "never" : list.map((w) => JSON.stringify(w)).join(" | "));

// The TypeScript of one form; `types` is the set of defined names.
function render(form, types) {
  if (typeof form === "string") {
    if (!(form in SCALARS)) fail(`unknown form "${form}"`);
    return SCALARS[form];
  }
  if (form === null || typeof form !== "object") fail(`unknown form ${JSON.stringify(form)}`);
  if ("ref" in form) {
    if (!types.has(form.ref)) fail(`"${form.ref}" is referred to but not defined`);
    return typeName(form.ref);
  }
  if ("nullable" in form) {
    const inner = render(form.nullable, types);
    return inner === "unknown" || inner.endsWith(" | null") ? inner : `${inner} | null`;
  }
  if ("list" in form) {
    const inner = render(form.list, types);
    return /^[A-Za-z0-9_$]+$/.test(inner) ? `${inner}[]` : `(${inner})[]`;
  }
  if ("map" in form) return `{ [key: string]: ${render(form.map, types)} }`;
  if ("words" in form) return words(form.words);
  fail(`unknown form ${JSON.stringify(form)}`);
}

function renderRecord(name, fields, types) {
  const bases = [];
  const lines = [];
  for (const f of fields) {
    if ("flatten" in f) {
      bases.push(render(f.flatten, types));
      continue;
    }
    const key = propertyName(f.key);
    if (f.mode === "optional") {
      // Left out when absent, written as its value when present.
      const inner = "nullable" in f.type ? f.type.nullable : f.type;
      lines.push(`  ${key}?: ${render(inner, types)};`);
    } else {
      lines.push(`  ${key}: ${render(f.type, types)};`);
    }
  }
  // A type literal rather than an interface, so that a record also passes
  // where any JSON object is taken (Record<string, unknown>).
  const body = lines.length === 0 ? "{}" : ["{", ...lines, "}"].join("\n");
  return `export type ${typeName(name)} = ${[...bases, body].join(" & ")};`;
}

function renderVariant(name, alternatives, types) {
  const forms = alternatives.map((a) =>
    a.fields === null ? JSON.stringify(a.word) : `{ ${propertyName(a.word)}: ${render(a.fields, types)} }`,
  );
  return `export type ${typeName(name)} = ${forms.length ? forms.join(" | ") : "never"};`;
}

function renderTs(shapes) {
  const types = new Set(Object.keys(shapes.types));
  const out = [
    "// Generated when the program is built from the records' own declarations",
    "// (velk-record-types, src/lib/tools/gen_record_types.mjs): do not edit.",
    "",
  ];
  for (const [name, definition] of Object.entries(shapes.types)) {
    if ("record" in definition) out.push(renderRecord(name, definition.record, types));
    else if ("words" in definition) out.push(`export type ${typeName(name)} = ${words(definition.words)};`);
    else if ("variant" in definition) out.push(renderVariant(name, definition.variant, types));
    else fail(`unknown definition of "${name}"`);
    out.push("");
  }
  out.push("/** What each command answers, by command name. */", "export type CommandResults = {");
  for (const name of Object.keys(shapes.commands).sort()) {
    out.push(`  ${propertyName(name)}: ${render(shapes.commands[name], types)};`);
  }
  out.push("};", "");
  return out.join("\n");
}

const args = parseArgs(process.argv.slice(2), ["shapes", "ts"], "--shapes <file> --ts <file> [--stamp <file>]", fail);
let shapes;
try {
  shapes = JSON.parse(readFileSync(args.shapes, "utf8"));
} catch (e) {
  fail(`cannot read ${args.shapes}: ${e.message}`);
}
if (!shapes || typeof shapes.commands !== "object" || typeof shapes.types !== "object") {
  fail(`${args.shapes} holds no "commands" and "types"`);
}
writeIfChanged(args.ts, renderTs(shapes));
if (args.stamp) {
  mkdirSync(dirname(args.stamp), { recursive: true });
  writeFileSync(args.stamp, "");
}

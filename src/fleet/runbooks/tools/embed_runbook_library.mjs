// Turns the signed runbook library file into C++ constant data: its bytes,
// unchanged, behind velk::fleet::embedded_runbook_library().
//
//   node embed_runbook_library.mjs --library <library.json> --out <generated .cpp>
//
// The generated file is rewritten only when its text changes.

import { readFileSync } from "node:fs";

import { failer, parseArgs, writeIfChanged } from "../../../lib/tools/tool_cli.mjs";

const fail = failer("embed_runbook_library");
const args = parseArgs(process.argv.slice(2), ["library", "out"],
  "embed_runbook_library.mjs --library <library.json> --out <generated .cpp>", fail);

let bytes;
try {
  bytes = readFileSync(args.library);
} catch (e) {
  fail(`cannot read ${args.library}: ${e.message}`);
}

const rows = [];
for (let i = 0; i < bytes.length; i += 24) {
  rows.push("    " + Array.from(bytes.subarray(i, i + 24), (b) => `0x${b.toString(16).padStart(2, "0")},`).join(" "));
}

writeIfChanged(args.out, `// Generated from the runbook library file by embed_runbook_library.mjs; do not edit.
#include <cstddef>
#include <string_view>

#include "fleet/runbooks/library.h"

namespace velk::fleet {

namespace {
constexpr unsigned char kLibraryText[] = {
${rows.join("\n")}
};
}  // namespace

std::string_view embedded_runbook_library() { return std::string_view(reinterpret_cast<const char*>(kLibraryText), ${bytes.length}); }

}  // namespace velk::fleet
`);

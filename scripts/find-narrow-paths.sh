#!/usr/bin/env bash
# Where product code above platform/ makes a filesystem path from narrow text
# at run time: a std::filesystem::path constructed (explicitly or by an
# implicit conversion: a std::string passed to a const path& parameter,
# `path / text`, `path p = text;`, a return) from a std::string,
# std::string_view or char pointer that is not a string literal, and
# path::operator/=, operator+=, operator=, append, concat and assign with
# such an argument (named constants and std::to_string's digits are not
# reported). With libstdc++ on Windows narrow text is read one byte per
# character, so UTF-8 text must go through velk::utf8_path
# (velk/base/paths.h) instead.
#
# Reads the clang AST of each source file of base/, support/, formats/,
# libs/, src/ and tools/ (not tests, testing, benchmarks or fuzz harnesses)
# with clang-query (Debian's clang-tools-16), using a build folder's
# compile_commands.json (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON).
# Prints each site once as "path:line:column: source line" and exits 1 when
# there is any, else 0 with "narrow paths: none".
#
#   scripts/find-narrow-paths.sh [BUILD [FILE...]]
#   BUILD defaults to <repo>/build; FILEs limit the scan (default: all)
#   VELK_FIND_JOBS  parallel clang-query processes (default: 3)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
shift || true
jobs=${VELK_FIND_JOBS:-3}
query=$(command -v clang-query-16 || echo /usr/lib/llvm-16/bin/clang-query)
[ -x "$query" ] || { echo "find-narrow-paths: clang-query-16 is missing (apt-get install clang-tools-16)" >&2; exit 2; }
[ -f "$build/compile_commands.json" ] ||
  { echo "find-narrow-paths: $build/compile_commands.json is missing (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velk-narrow-paths.XXXXXX")
trap '[ -n "${VELK_FIND_KEEP:-}" ] || rm -rf "$work"' EXIT

# The product's compile commands without the precompiled header (clang-query
# parses the header itself) and the list of files to read.
python3 - "$here" "$build/compile_commands.json" "$work" "$@" <<'EOF'
import json, os, re, shlex, sys
repo, source, work, only = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
only = {os.path.realpath(f) for f in only}
product = re.compile(r"^(base|support|formats|libs|src|tools)/")
skip = re.compile(r"(^|/)(tests|testing|bench|fuzz)/")
kept, files = [], []
for entry in json.load(open(source)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, repo)
    if not product.match(rel) or skip.search(rel) or (only and path not in only):
        continue
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, i = [], 0
    while i < len(args):
        if args[i] == "-Xclang" and i + 3 < len(args) and args[i + 1] in ("-include", "-include-pch"):
            i += 4
            continue
        if args[i] not in ("-Winvalid-pch", "-fpch-instantiate-templates"):
            out.append(args[i])
        i += 1
    kept.append({"directory": entry["directory"], "file": path, "arguments": out})
    if path not in files:
        files.append(path)
json.dump(kept, open(os.path.join(work, "compile_commands.json"), "w"))
open(os.path.join(work, "files"), "w").write("".join(f + "\n" for f in files))
EOF

cat >"$work/matchers" <<'EOF'
set output diag
set bind-root false
let narrowString hasCanonicalType(hasDeclaration(classTemplateSpecializationDecl(hasAnyName("::std::basic_string", "::std::basic_string_view"), hasTemplateArgument(0, refersToType(asString("char"))))))
let narrowPointer hasCanonicalType(anyOf(pointerType(pointee(asString("const char"))), pointerType(pointee(asString("char")))))
let narrow ignoringImplicit(expr(unless(stringLiteral()), unless(declRefExpr(to(varDecl(isConstexpr())))), unless(callExpr(callee(functionDecl(hasName("::std::to_string"))))), hasType(qualType(anyOf(narrowString, narrowPointer)))).bind("narrow"))
let fsPath hasCanonicalType(hasDeclaration(cxxRecordDecl(hasName("::std::filesystem::path"))))
match cxxConstructExpr(unless(isExpansionInSystemHeader()), hasType(fsPath), hasArgument(0, narrow))
match cxxOperatorCallExpr(unless(isExpansionInSystemHeader()), hasAnyOverloadedOperatorName("/=", "+=", "="), hasArgument(0, hasType(fsPath)), hasArgument(1, narrow))
match cxxMemberCallExpr(unless(isExpansionInSystemHeader()), on(hasType(fsPath)), callee(cxxMethodDecl(hasAnyName("append", "concat", "assign"))), hasArgument(0, narrow))
EOF

xargs -a "$work/files" -d '\n' -n 8 -P "$jobs" \
  bash -c '"$0" -p "$1" -f "$2" "${@:3}" 2>&1' "$query" "$work" "$work/matchers" >"$work/out" || true
# A file clang cannot parse is a failure: its sites would go unseen.
if grep -E '^[^ ]+:[0-9]+:[0-9]+: error:|^Error while processing|Error parsing' "$work/out" >"$work/errors"; then
  echo "find-narrow-paths: clang-query could not read every file:" >&2
  head -20 "$work/errors" >&2
  exit 2
fi
perl -ne '
  if (/^(\S+):(\d+):(\d+): note: "narrow" binds here/) { $site = "$1:$2:$3"; next }
  if (defined $site) { s/^\s+//; print "$site: $_"; undef $site }
' "$work/out" | sed "s|^$here/||" | grep -Ev '^(/|platform/|([^:]*/)?(tests|testing|bench|fuzz)/|base/src/paths\.cpp:)' | LC_ALL=C sort -u >"$work/found" || true

if [ -s "$work/found" ]; then
  cat "$work/found"
  echo "narrow paths: $(wc -l <"$work/found") (make them with velk::utf8_path)"
  exit 1
fi
echo "narrow paths: none"

// Turns the web UI build folder into C++ constant data: one Brotli stream per
// file (quality 9, 22-bit window), the script hashes of the content-security
// policy, and a minimal perfect-hash index over the request keys.
//
//   node embed_web_assets.mjs --dist <build folder> --out <generated .cpp>
//
// The generated file is rewritten only when its text changes.

import { createHash } from "node:crypto";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { brotliCompressSync, constants as zlib } from "node:zlib";

import { failer, parseArgs, writeIfChanged } from "./tool_cli.mjs";

const fail = failer("embed_web_assets");

function listFiles(root) {
  const out = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile()) out.push(full);
      else fail(`not a regular file: ${full}`);
    }
  };
  walk(root);
  return out;
}

// Must match asset_key_hash() in embedded_web_assets.cpp: FNV-1a over the key
// bytes from a seeded start, then the 32-bit finaliser of MurmurHash3.
function keyHash(bytes, seed) {
  let h = (0x811c9dc5 ^ seed) >>> 0;
  for (const b of bytes) {
    h = (h ^ b) >>> 0;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  h = (h ^ (h >>> 16)) >>> 0;
  h = Math.imul(h, 0x85ebca6b) >>> 0;
  h = (h ^ (h >>> 13)) >>> 0;
  h = Math.imul(h, 0xc2b2ae35) >>> 0;
  h = (h ^ (h >>> 16)) >>> 0;
  return h;
}

// Hash and displace: keys fall into buckets by keyHash(key, 0); each bucket,
// largest first, gets the smallest seed d >= 1 that sends all its keys to
// free slots keyHash(key, d) % n. Every key then has exactly one slot.
function buildIndex(keys) {
  const n = keys.length;
  const buckets = Array.from({ length: n }, () => []);
  keys.forEach((key, i) => buckets[keyHash(key, 0) % n].push(i));
  const order = [...buckets.keys()].sort((a, b) => buckets[b].length - buckets[a].length || a - b);
  const displacement = new Array(n).fill(0);
  const slotOf = new Array(n).fill(-1);
  const taken = new Array(n).fill(false);
  for (const b of order) {
    const members = buckets[b];
    if (members.length === 0) break;
    for (let d = 1; ; d++) {
      if (d > 10_000_000) fail("no perfect-hash seed found");
      const slots = members.map((i) => keyHash(keys[i], d) % n);
      if (slots.some((s) => taken[s]) || new Set(slots).size !== slots.length) continue;
      displacement[b] = d;
      members.forEach((i, k) => {
        taken[slots[k]] = true;
        slotOf[i] = slots[k];
      });
      break;
    }
  }
  return { displacement, slotOf };
}

function cString(bytes) {
  let line = "";
  const lines = [];
  for (const b of bytes) {
    // '?' is written in octal too, so that no "??x" trigraph can form.
    if (b >= 0x20 && b <= 0x7e && b !== 0x22 && b !== 0x5c && b !== 0x3f) line += String.fromCharCode(b);
    else line += "\\" + b.toString(8).padStart(3, "0");
    if (line.length >= 96) {
      lines.push(`"${line}"`);
      line = "";
    }
  }
  if (line.length > 0 || lines.length === 0) lines.push(`"${line}"`);
  return lines.join("\n    ");
}

function textLiteral(text) {
  return cString(Buffer.from(text, "utf8"));
}

const args = parseArgs(process.argv.slice(2), ["dist", "out"], "--dist <folder> --out <file.cpp>", fail);
if (!existsSync(args.dist)) fail(`missing web UI build folder ${args.dist}`);

const files = listFiles(args.dist).sort();
const assets = files.map((full) => {
  const rel = relative(args.dist, full).split(sep).join("/");
  const key = "/" + rel;
  if (key.includes("\\")) fail(`backslash in file name ${rel}`);
  const raw = readFileSync(full);
  const data = brotliCompressSync(raw, {
    params: {
      [zlib.BROTLI_PARAM_QUALITY]: 9,
      [zlib.BROTLI_PARAM_LGWIN]: 22,
      [zlib.BROTLI_PARAM_SIZE_HINT]: raw.length,
    },
  });
  return { key, keyBytes: Buffer.from(key, "utf8"), raw, data };
});

if (!assets.some((a) => a.key === "/index.html")) fail("the build has no index.html");

const pages = assets.filter((a) => a.key.endsWith(".html"));
for (const page of pages) {
  let text;
  try {
    text = new TextDecoder("utf-8", { fatal: true }).decode(page.raw);
  } catch {
    fail(`${page.key} is not UTF-8`);
  }
  // An inline script would need a hash of its own in the page's list; the
  // pages are built so that every script is a file of its own.
  for (const m of text.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (!/\bsrc\s*=/i.test(m[1]) && m[2].trim() !== "") fail(`inline script in ${page.key}`);
  }
}

const scriptHashes = assets
  .filter((a) => a.key.endsWith(".js"))
  .map((a) => `'sha256-${createHash("sha256").update(a.raw).digest("base64")}'`);

const { displacement, slotOf } = buildIndex(assets.map((a) => a.keyBytes));
const bySlot = new Array(assets.length);
assets.forEach((a, i) => (bySlot[slotOf[i]] = a));

let cpp = "";
cpp += "// Generated by src/lib/tools/embed_web_assets.mjs from the web UI build. Do not edit.\n";
cpp += '#include "lib/embedded_web_assets_data.h"\n\n';
cpp += "namespace velk::app::detail {\nnamespace {\n\n";
bySlot.forEach((a, slot) => {
  cpp += `// ${a.key}: ${a.raw.length} bytes, stored in ${a.data.length}\n`;
  cpp += `alignas(16) constexpr unsigned char kData${slot}[${a.data.length + 1}] =\n    ${cString(a.data)};\n\n`;
});
cpp += "}  // namespace\n\n";
cpp += `constinit const AssetEntry kAssetEntries[${bySlot.length}] = {\n`;
bySlot.forEach((a, slot) => {
  cpp += `    {${textLiteral(a.key)}, kData${slot}, ${a.data.length}u, ${a.raw.length}u},\n`;
});
cpp += "};\n";
cpp += `const std::size_t kAssetEntryCount = ${bySlot.length};\n\n`;
cpp += `constinit const std::uint32_t kAssetDisplacements[${displacement.length}] = {\n    ${displacement.join(", ")}};\n\n`;
const hashesDecl = scriptHashes.length ? scriptHashes.length : 1;
cpp += `constinit const CspSourceHash kGlobalCspHashes[${hashesDecl}] = {\n`;
if (scriptHashes.length === 0) cpp += "    {CspHashKind::Script, {}},\n";
for (const h of scriptHashes) cpp += `    {CspHashKind::Script, "${h}"},\n`;
cpp += "};\n";
cpp += `const std::size_t kGlobalCspHashCount = ${scriptHashes.length};\n\n`;
cpp += `constinit const PageCspHashes kPageCspHashes[${pages.length}] = {\n`;
for (const p of pages) cpp += `    {${textLiteral(p.key)}, nullptr, 0},\n`;
cpp += "};\n";
cpp += `const std::size_t kPageCspHashCount = ${pages.length};\n\n`;
cpp += "}  // namespace velk::app::detail\n";

writeIfChanged(args.out, cpp);

/*
 * Judges whether a script's bytes hide or contain known fileless-attack text. fileless_audit takes
 * the start of the script, strips base64 layers through peel until nothing more decodes, readable
 * marker text appears or the layer limit is reached, then searches what is left. Markers steer the
 * peeling and count towards detection after two layers; needles give the tag that detects by
 * itself. The structural rules run on the same last layer, so text seen in an earlier layer leaves
 * no tag.
 */
#include "protection/realtime/script_stream/script_stream.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::realtime {
namespace {

constexpr bool ascii_space(std::uint8_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A view, not a copy: it is valid only while the bytes behind `b` live.
std::string_view as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string lowered_text(std::span<const std::uint8_t> b) { return to_lower_ascii(utf8_lossy(as_text(b))); }

// The value of `c` in the alphabet whose last two letters are `c62`, `c63`.
int sextet(std::uint8_t c, char c62, char c63) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == static_cast<std::uint8_t>(c62)) return 62;
  if (c == static_cast<std::uint8_t>(c63)) return 63;
  // Whitespace ends up here too, so callers strip it first; '=' is handled in decode_with before
  // the lookup.
  return -1;
}

// Gathers six bits per letter and emits a byte once eight are held. "QQ==" gives 16, then 16 * 64
// + 16 = 1040; shifted right by 4 that is 65, 'A', and the four bits left over are dropped.
// Padding may stand anywhere, but a third '=' fails the whole text.
std::optional<std::vector<std::uint8_t>> decode_with(std::span<const std::uint8_t> text, char c62, char c63) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int nbits = 0;
  int pads = 0;
  for (const std::uint8_t c : text) {
    if (c == '=') {
      if (++pads > 2) return std::nullopt;
      continue;
    }
    const int v = sextet(c, c62, c63);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> nbits));
      // Keeps just the bits not yet emitted, so `bits` never grows past 12 bits however long the
      // text is.
      bits &= (1u << nbits) - 1;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool base64_like(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '/' || c == '=' || c == '_' || ascii_space(c);
}

// More than 15 bytes, and more than 95 % of them could be base64 text.
bool mostly_base64(std::span<const std::uint8_t> b) {
  // With 20 bytes all must fit, since 19 * 100 is not more than 20 * 95; with 21 bytes one may be
  // foreign.
  if (b.size() <= 15) return false;
  const auto like = static_cast<std::size_t>(std::count_if(b.begin(), b.end(), base64_like));
  return like * 100 > b.size() * 95;
}

// One layer: the decoded bytes, or nothing when the text is no base64.
std::optional<std::vector<std::uint8_t>> peel(std::span<const std::uint8_t> current) {
  std::vector<std::uint8_t> compact;
  compact.reserve(current.size());
  for (const std::uint8_t c : current) {
    if (!ascii_space(c)) compact.push_back(c);
  }
  std::optional<std::vector<std::uint8_t>> decoded;
  if (compact.size() % 4 != 0 || compact.size() < 8) {
    std::vector<std::uint8_t> padded = compact;
    while (padded.size() % 4 != 0) padded.push_back('=');
    decoded = decode_base64_lenient(padded);
    // A length of 4k + 1 gets three '=' above, which decode_with refuses; the unpadded text still
    // decodes, losing its last six bits.
    if (!decoded) decoded = decode_base64_lenient(compact);
  } else {
    decoded = decode_base64_lenient(compact);
  }
  if (!decoded || std::equal(decoded->begin(), decoded->end(), compact.begin(), compact.end())) return std::nullopt;
  return decoded;
}

struct Needle {
  std::string_view needle;
  std::string_view tag;
};
// The first row found anywhere in the text wins, so row order decides the tag, not position in the
// script. Needles must be lower case because they are sought in lowered text.
constexpr std::array<Needle, 10> kNeedles = {{
    {"invoke-expression", "fileless:iex"},
    {"frombase64string", "fileless:frombase64"},
    {"downloadstring", "fileless:downloadstring"},
    {"bypass -nop", "fileless:ps-bypass"},
    {"-nop -bypass", "fileless:ps-bypass"},
    {"amsiinitfailed", "fileless:amsi-bypass"},
    {"amsiutils", "fileless:amsi-bypass"},
    {"[system.reflection.assembly]::load", "fileless:assembly-load"},
    {"virtualalloc", "fileless:virtualalloc"},
    {"createthread", "fileless:createthread"},
}};

// Wider than the needles in places: "iex ", "ptrace" and "reflective" have no row there, so alone
// they detect only after two peeled layers.
constexpr std::array<std::string_view, 11> kMarkers = {"invoke-expression", "iex(",       "iex ",
                                                       "frombase64string",  "downloadstring", "bypass -nop",
                                                       "-nop -bypass",      "amsiutils",   "virtualalloc",
                                                       "ptrace",            "reflective"};

}  // namespace

// The whole text must fit one alphabet: a mix of '+' and '_' fails both passes. Empty input gives
// nothing.
std::optional<std::vector<std::uint8_t>> decode_base64_lenient(std::span<const std::uint8_t> text) {
  if (auto standard = decode_with(text, '+', '/')) return standard;
  return decode_with(text, '-', '_');
}

bool has_script_marker(std::string_view lower) {
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string_view::npos; });
}

ScanOutcome fileless_audit(const engine::TellStore& rules, std::span<const std::uint8_t> script) {
  std::span<const std::uint8_t> start = script.first(std::min(script.size(), kFilelessAuditBytes));
  while (!start.empty() && ascii_space(start.front())) start = start.subspan(1);
  while (!start.empty() && ascii_space(start.back())) start = start.first(start.size() - 1);

  std::vector<std::uint8_t> current(start.begin(), start.end());
  int layers = 0;
  while (layers < kFilelessMaxLayers) {
    auto decoded = peel(current);
    if (!decoded) break;
    ++layers;
    current = std::move(*decoded);
    // Stops before readable text is decoded as well. "iex payload" without its space is ten valid
    // letters, and another peel would turn it into noise and lose the marker. Text that still
    // looks like base64 goes on, as a marker may occur in it by chance.
    if (has_script_marker(lowered_text(current)) && !mostly_base64(current)) break;
  }

  std::vector<std::string> tags;
  if (layers > 0) tags.push_back("deobfuscate_rounds:" + std::to_string(layers));
  const std::string lower = lowered_text(current);
  const auto row = std::find_if(kNeedles.begin(), kNeedles.end(),
                                [&](const Needle& n) { return lower.find(n.needle) != std::string::npos; });
  if (row != kNeedles.end()) {
    tags.emplace_back(row->tag);
  } else if (lower.find("iex(") != std::string::npos || lower.find("| iex") != std::string::npos ||
             lower.find("|iex") != std::string::npos) {
    tags.emplace_back("fileless:iex");
  }

  const engine::EngineScanReport match = engine::pe_structural_tells(rules, current);
  // High entropy counts only together with an injection finding: a score of 0.5 with entropy 7.5
  // is strong with it and soft without.
  const bool strong = match.score >= 0.8f || (match.injection && match.entropy > 7.2);
  for (const engine::TellHit& hit : match.hits) {
    tags.push_back((strong ? "yara:" : "yara-soft:") + hit.name + ":" + hit.family);
  }

  const bool tagged = std::any_of(tags.begin(), tags.end(), [](const std::string& t) {
    return t.size() > 8 && t.starts_with("fileless:");
  });
  // Soft rule hits and the layer count are reported but never detect by themselves.
  const bool detected = strong || tagged || (layers >= 2 && has_script_marker(lower));
  if (!detected) return ScanClean{};
  ScanPrevention p;
  p.reason = "FilelessPatternDetected";
  p.score = 0.95f;
  // Keeps `rules` non-empty even for a strong match that lists no hits; the fuzz entry aborts on a
  // prevention without rules.
  if (std::find(tags.begin(), tags.end(), "FilelessPatternDetected") == tags.end()) {
    tags.emplace_back("FilelessPatternDetected");
  }
  p.rules = std::move(tags);
  return p;
}

}  // namespace velk::realtime

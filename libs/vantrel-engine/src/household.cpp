/*
 * Scores one file against name, script and binary rules and turns the total into a status. A
 * report is started from the path, and the file facts may end it early; otherwise the content is
 * hashed in full while a bounded prefix is kept for the rules. A rule that fires appends a hit to
 * the shared report and may raise its score, which stops at 100. The status comes from the final
 * score, so the rules have to run before it is set.
 */
#include "vantrel/engine/household.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <velk/platform/file_ops.h>

#include "vantrel/engine/binary_inspector.h"
#include "vantrel/engine/needle_automaton.h"
#include "vantrel/engine/tells.h"
#include "velk/base/bytes.h"
#include "velk/base/hex.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::engine {

namespace {

constexpr std::array<std::string_view, 16> kExecutableOuter = {"exe", "dll", "scr", "com", "pif", "cpl", "bat", "cmd",
                                                               "ps1", "vbs", "js",  "jse", "wsf", "hta", "msi", "jar"};
constexpr std::array<std::string_view, 12> kDocumentInner = {"doc", "docm", "xls", "xlsm", "ppt", "pptm",
                                                             "rtf", "pdf",  "txt", "jpg",  "png", "gif"};
constexpr std::array<std::string_view, 9> kScriptExtensions = {"js", "ps1", "bat", "cmd", "vbs",
                                                               "jse", "wsf", "hta", "txt"};
constexpr std::string_view kScriptDetail = "script body matches a known fetch-and-run tell";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// The last component of a path, as a path's file name is understood: none
// for a root, an empty path or a trailing "..".
std::optional<std::string> last_component(const std::string& p) {
  std::string s = p;
  // Trailing slashes and "/." can alternate, so both are stripped until neither is left: "/a/b/./"
  // becomes "/a/b/.", then "/a/b", and yields "b".
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.size() >= 2 && s.ends_with("/.")) {
      s.resize(s.size() - 2);
      continue;
    }
    break;
  }
  if (s.empty() || s == "/" || s == ".") return std::nullopt;
  const auto slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

// Returns the text after the last dot: "a.tar.gz" gives "gz". A name like ".profile" has no
// extension, while a trailing dot gives an empty string.
std::optional<std::string> extension_of(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

void name_rules(HouseholdReport& r) {
  if (!r.fileName) return;
  const std::string& name = *r.fileName;
  if (contains(name, "\xE2\x80\xAE")) add_rule_hit(r, "rtl-override-name", "filename hides its tail with a right-to-left mark", 80);
  const std::string lower = velk::to_lower_ascii(name);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = lower.find('.', start);
    parts.emplace_back(std::string_view(lower).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Three parts mean at least two dots: "invoice.pdf.exe" compares pdf and exe and adds 70, while
  // "pdf.exe" has no inner extension to compare.
  if (parts.size() >= 3) {
    const auto outer = parts[parts.size() - 1];
    const auto inner = parts[parts.size() - 2];
    if (one_of(kExecutableOuter, outer) && one_of(kDocumentInner, inner)) {
      add_rule_hit(r, "double-extension",
                   "." + std::string(inner) + "." + std::string(outer) + " pretends to be a document", 70);
    }
  }
  const std::string full_lower = to_lower_full(name);
  if (contains(full_lower, "    .exe") || contains(full_lower, "    .scr"))
    add_rule_hit(r, "padded-extension", "spaces shoved in front of an executable tail", 50);
}

// A listed extension decides at once, even for an empty file; otherwise the first 2048 bytes must
// look like text.
bool looks_like_script(const std::optional<std::string>& ext_lower, std::span<const std::uint8_t> inspected,
                       std::uint64_t buffer_length) {
  if (ext_lower && one_of(kScriptExtensions, *ext_lower)) return true;
  if (buffer_length == 0 || inspected.empty()) return false;
  const auto head = inspected.first(std::min<std::size_t>(inspected.size(), 2048));
  std::size_t control = 0;
  for (const std::uint8_t b : head) {
    if (b == 0) return false;
    if (b < 9 || (b >= 14 && b <= 31)) ++control;
  }
  // Fewer than 5 percent control bytes passes, and bytes 9 to 13 are not counted. In a full head,
  // 102 of them give 2040 and pass, while 103 give 2060 and fail.
  return control * 20 < head.size();
}

// The lower-case words the script rules look for, in the order of ScriptWord.
constexpr std::array<std::string_view, 9> kScriptWords = {
    "powershell", "-enc", "frombase64string", "invoke-expression", "iex ", "iex(", "bitsadmin", "/transfer", "wscript.shell"};
// The values index both kScriptWords and the has array, so a word added or moved in one list must
// change at the same place in the other.
enum ScriptWord : std::uint32_t { Powershell, Enc, FromBase64, InvokeExpression, IexSpace, IexParen, Bitsadmin, Transfer, Wscript };

void script_rules(HouseholdReport& r, std::span<const std::uint8_t> inspected) {
  const std::string_view raw(reinterpret_cast<const char*>(inspected.data()), inspected.size());
  std::array<bool, kScriptWords.size()> has{};
  // ASCII text lower-cases the same either way, so one case-blind pass over
  // the bytes finds every word; the full mapping is only needed when other
  // characters occur.
  const bool ascii = std::all_of(inspected.begin(), inspected.end(), [](std::uint8_t b) { return b < 0x80; });
  if (ascii) {
    static const NeedleAutomaton words(std::vector<std::string>(kScriptWords.begin(), kScriptWords.end()));
    NeedleAutomaton::Match m(words);
    m.feed(inspected);
    for (std::uint32_t i = 0; i < has.size(); ++i) has[i] = m.seen(i);
  } else {
    const std::string text = to_lower_full(raw);
    for (std::size_t i = 0; i < has.size(); ++i) has[i] = contains(text, kScriptWords[i]);
  }
  // Each script rule weighs 55: one alone reaches watch, while two make 110, are capped at 100 and
  // reach block.
  if (has[Powershell] && has[Enc]) add_rule_hit(r, "encoded-powershell", std::string(kScriptDetail), 55);
  if (has[FromBase64]) add_rule_hit(r, "base64-lift", std::string(kScriptDetail), 55);
  if (has[InvokeExpression] || has[IexSpace] || has[IexParen])
    add_rule_hit(r, "invoke-expression", std::string(kScriptDetail), 55);
  if (has[Bitsadmin] && has[Transfer]) add_rule_hit(r, "bits-transfer", std::string(kScriptDetail), 55);
  if (has[Wscript]) add_rule_hit(r, "wscript-shell", std::string(kScriptDetail), 55);
}

void binary_rules(HouseholdReport& r, std::span<const std::uint8_t> inspected) {
  const auto info = inspect_binary(inspected);
  if (!info) return;
  // Header errors are recorded before the validity test, so a binary too broken for the section
  // rules still gets 40 for each error.
  for (const auto& e : info->errors) add_rule_hit(r, e, "binary header is malformed", 40);
  if (!info->valid) return;
  if (info->format == "pe" && !info->sections.empty()) {
    std::vector<std::string> hot, packer;
    bool rwx = false;
    for (const auto& s : info->sections) {
      if (entropy_counts(*info, s) && s.entropy >= 7.2 && s.rawSize >= 2048) hot.push_back(s.name);
      // The top three bits of a PE section's flags are write, read and execute, so a value of at
      // least 0xE0000000 has all three set.
      if (s.characteristics >= 0xE0000000u) rwx = true;
      const std::string ln = velk::to_lower_ascii(s.name);
      if (ln.starts_with("upx") || ln.starts_with("vmp") || ln.starts_with("themida") || ln.starts_with(".aspack"))
        packer.push_back(s.name);
    }
    if (!hot.empty()) add_rule_hit(r, "packed-section", "high-entropy section(s): " + velk::join(hot, ", "), 45);
    if (rwx) add_rule_hit(r, "rwx-section", "a section is readable, writable, and executable", 35);
    if (!packer.empty()) add_rule_hit(r, "packer-section-name", "section name looks packed: " + velk::join(packer, ", "), 50);
    const std::uint64_t len = info->length;
    // The overlay must exceed half the file or 64000 bytes, whichever is larger: over 64000 for a
    // 100000-byte file, over 100000 for a 200000-byte one.
    if (len != 0 && info->overlay > std::max<std::uint64_t>(len / 2, 64000))
      add_rule_hit(r, "huge-overlay", std::to_string(info->overlay) + " bytes sit past the last section", 30);
    for (const auto& lib : info->networkLibraries) {
      if (lib == "wininet.dll" || lib == "urlmon.dll" || lib == "winhttp.dll") {
        // This comes on top of packed-section, so the pair gives 45 + 25 = 70. The break keeps a
        // second listed library from adding the weight again.
        if (!hot.empty()) add_rule_hit(r, "packed-and-network", "packed PE also talks to the network stack", 25);
        break;
      }
    }
  } else if (info->format == "pe") {
    add_rule_hit(r, "pe-no-sections", "PE has no readable sections", 40);
  } else if (info->format == "elf") {
    for (const auto& s : info->sections) {
      if (entropy_counts(*info, s) && s.entropy >= 7.4 && s.rawSize >= 2048) {
        // The first hot section settles the matter: the loop ends even when the file is too long
        // for the rule.
        if (info->length <= 1999999) add_rule_hit(r, "packed-elf", "compact ELF with a very hot section", 40);
        break;
      }
    }
  }
}

}  // namespace

// The hit is recorded in every case; without a weight it is informational and leaves the score
// alone. The weight is cut to 100 before the sum, so a score within its range cannot make the
// addition wrap.
void add_rule_hit(HouseholdReport& r, std::string id, std::string detail, std::optional<std::uint32_t> weight) {
  r.hits.push_back({std::move(id), std::move(detail)});
  if (weight) r.score = std::min<std::uint32_t>(r.score + std::min<std::uint32_t>(*weight, 100), 100);
}

HouseholdReport household_report_start(const std::filesystem::path& path) {
  HouseholdReport r;
  r.path = path.string();
  // A path with no last component leaves fileName unset, and the name rules and the extension
  // lookup then find nothing.
  if (auto name = last_component(r.path)) r.fileName = utf8_lossy(*name);
  return r;
}

// False means the report is final and the content rules must not run. The size is stored before
// the type and limit tests, so skipped reports carry it too; a file exactly at the limit goes on.
bool household_check_facts(HouseholdReport& r, const FileFacts& facts) {
  if (!facts.readable) {
    r.status = "error";
    add_rule_hit(r, "unreadable", facts.error.message(), std::nullopt);
    return false;
  }
  r.size = facts.size;
  if (!facts.regular) {
    r.status = "skipped";
    add_rule_hit(r, "not-a-plain-file", "symlink or non-file", std::nullopt);
    return false;
  }
  if (facts.size > kHouseholdSizeLimit) {
    r.status = "skipped";
    add_rule_hit(r, "too-large", "over 64 MiB", std::nullopt);
    return false;
  }
  return true;
}

void household_content_rules(HouseholdReport& r, std::string sha256_hex, std::span<const std::uint8_t> inspected,
                             std::uint64_t buffer_length, const OwnedIndicators& owned) {
  r.sha256 = std::move(sha256_hex);
  if (inspected.size() > kHouseholdInspectLimit) inspected = inspected.first(kHouseholdInspectLimit);
  name_rules(r);
  if (is_eicar(inspected)) add_rule_hit(r, "eicar-test", "standard antivirus test string \xE2\x80\x94 not a real virus", 100);
  if (const auto it = owned.find(r.sha256); it != owned.end()) add_rule_hit(r, "owned-indicator", it->second, 100);
  std::optional<std::string> ext = extension_of(r.fileName);
  if (ext) ext = to_lower_full(*ext);
  if (looks_like_script(ext, inspected, buffer_length)) script_rules(r, inspected);
  static constexpr std::string_view kVba = "vbaProject.bin";
  // ZIP keeps entry names uncompressed, so the macro part's name can be found in the raw bytes
  // without unpacking. The search covers just the inspected prefix.
  if (buffer_length >= 14 && inspected.size() >= 2 && inspected[0] == 'P' && inspected[1] == 'K' &&
      std::string_view(reinterpret_cast<const char*>(inspected.data()), inspected.size()).find(kVba) !=
          std::string_view::npos) {
    // An extension ending in m, such as docm, weighs 45, and another or a missing one 60; either
    // alone gives watch.
    add_rule_hit(r, "office-macro-project", "document carries a VBA project", ext && ext->ends_with("m") ? 45 : 60);
  }
  binary_rules(r, inspected);
  // Below 40 the status stays as it came in. An rwx section alone gives 35 and changes nothing;
  // with a packed section it makes 80, which is block.
  if (r.score >= 80) {
    r.status = "block";
  } else if (r.score >= 40) {
    r.status = "watch";
  } else if (r.hits.empty()) {
    add_rule_hit(r, "no-tell", "no household rule fired", std::nullopt);
  }
}

HouseholdReport household_rules_scan(const std::filesystem::path& path, const OwnedIndicators& owned) {
  HouseholdReport r = household_report_start(path);
  if (!household_check_facts(r, file_facts(path))) return r;
  const platform::OpenedFile f = platform::open_for_read(path, platform::ReadWait::NoWait);
  auto unreadable = [&](const std::error_code& e) {
    r.status = "error";
    add_rule_hit(r, "unreadable", e.message(), std::nullopt);
  };
  if (!f.ok()) {
    unreadable(f.error);
    return r;
  }
  Sha256 h;
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> chunk(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    std::error_code ec;
    const auto n = platform::read_some(f.fd.get(), chunk, ec);
    if (n < 0) {
      // A failed read drops the partial hash, and the report ends as an error without the content
      // rules.
      unreadable(ec);
      return r;
    }
    if (n == 0) break;
    const std::span<const std::uint8_t> got(chunk.data(), static_cast<std::size_t>(n));
    h.update(got);
    // The hash and the total cover every byte read, while head stops at the limit; the chunk that
    // crosses it is kept in part.
    if (head.size() < kHouseholdInspectLimit) {
      const std::size_t keep = std::min<std::size_t>(got.size(), kHouseholdInspectLimit - head.size());
      head.insert(head.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(keep));
    }
    total += static_cast<std::uint64_t>(n);
  }
  const auto d = h.finish();
  household_content_rules(r, velk::to_hex(d), head, total, owned);
  return r;
}

// Scales the features to the range 0 to 1; the position in the array tells them apart, so the
// order matters to readers. Entropy 6 gives 0.75, a size of 1048576 about 0.69, and the added 1
// makes size 0 give 0.
std::array<double, 8> linear_feature_vector(const FeatureSample& f) {
  auto clamp01 = [](double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; };
  return {clamp01(f.entropy * 0.125),
          clamp01(std::log(static_cast<double>(f.size) + 1.0) / 20.0),
          f.isPe ? 1.0 : 0.0,
          f.isElf ? 1.0 : 0.0,
          f.hotSection ? 1.0 : 0.0,
          f.rwxSection ? 1.0 : 0.0,
          clamp01(f.overlayRatio),
          clamp01(1.0 - f.printableRatio)};
}

}  // namespace velk::engine

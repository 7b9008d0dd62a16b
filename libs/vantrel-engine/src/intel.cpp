/*
 * Matches buffers against named sets of literal strings, maps rule ids to technique tags, and adds
 * up risk signals across related processes. Tells come from the built-in list or from a line-based
 * rule text, and both feed the same matcher. The process correlation is the part that keeps state:
 * scores and evidence stay in the caller's correlator from one signal to the next.
 */
#include "vantrel/engine/intel.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "velk/base/text.h"

namespace velk::engine {

namespace {

// A tell lacking a name or needles is dropped, which also discards strings met before the first
// rule line. The reset gives the next rule an empty start.
void close_tell(IntelTell& open, std::vector<IntelTell>& out) {
  if (!open.name.empty() && !open.needles.empty()) out.push_back(std::move(open));
  open = IntelTell{};
}

struct TechniqueRow {
  std::string_view id;
  std::string_view tag;
};

constexpr std::array<TechniqueRow, 14> kTechniques = {{
    {"cmd-fetch", "T1105"},
    {"packed-elf", "T1027"},
    {"base64-lift", "T1059"},
    {"wscript-shell", "T1059"},
    {"bits-transfer", "T1105"},
    {"packed-section", "T1027"},
    {"double-extension", "T1204"},
    {"padded-extension", "T1204"},
    {"invoke-expression", "T1059"},
    {"rtl-override-name", "T1204"},
    {"encoded-powershell", "T1059"},
    {"packed-and-network", "T1027"},
    {"packer-section-name", "T1027"},
    {"office-macro-project", "T1204"},
}};

}  // namespace

std::vector<IntelTell> builtin_intel_tells() {
  return {
      IntelTell{"eicar_public_test", {"EICAR-STANDARD-ANTIVIRUS-TEST-FILE"}},
      IntelTell{"encoded_powershell_tell", {"-enc", "FromBase64String"}},
  };
}

std::vector<IntelTell> parse_intel_rules(std::string_view text) {
  std::vector<IntelTell> out;
  IntelTell open;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = velk::trim_white_space(line);
    if (line.starts_with("rule ")) {
      close_tell(open, out);
      std::string_view name = line.substr(5);
      if (const std::size_t brace = name.find('{'); brace != std::string_view::npos) name = name.substr(0, brace);
      open.name = std::string(velk::trim_white_space(name));
    }
    // Tested on rule lines too, so a rule written on one line keeps its string. One string is
    // taken per line, ending at the next quote; backslashes have no special meaning.
    if (const std::size_t eq = line.find("= \""); eq != std::string_view::npos) {
      const std::size_t from = eq + 3;
      if (const std::size_t close = line.find('"', from); close != std::string_view::npos) {
        open.needles.emplace_back(line.substr(from, close - from));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  close_tell(open, out);
  return out;
}

std::vector<std::string> match_intel_tells(std::span<const std::uint8_t> buffer, const std::vector<IntelTell>& tells) {
  const std::string_view hay(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  std::vector<std::string> names;
  for (const IntelTell& tell : tells) {
    const bool hit = std::any_of(tell.needles.begin(), tell.needles.end(), [&](const std::string& n) {
      // An empty needle would be found in every buffer, so it is skipped. The comparison is
      // case-sensitive.
      return !n.empty() && hay.find(n) != std::string_view::npos;
    });
    if (hit) names.push_back(tell.name);
  }
  return names;
}

std::vector<std::string> heuristic_rule_catalogue(const std::vector<std::string>& rule_ids) {
  std::vector<std::string> tags;
  for (const std::string& id : rule_ids) {
    const auto row = std::find_if(kTechniques.begin(), kTechniques.end(), [&](const TechniqueRow& r) { return r.id == id; });
    if (row == kTechniques.end()) continue;
    // Several ids share a tag: packed-section and packed-elf together give T1027 once, at the
    // place of the first.
    if (std::find(tags.begin(), tags.end(), row->tag) == tags.end()) tags.emplace_back(row->tag);
  }
  return tags;
}

ScanOutcome correlate_process_tree(ProcessTreeCorrelator& correlator, LineageSignal signal) {
  // Children of one parent share an entry: pids 50 and 51 under parent 10 both add to entry 10.
  // Without a parent the process's own pid is the key.
  const std::uint32_t key = signal.parentPid != 0 ? signal.parentPid : signal.pid;
  auto [it, fresh] = correlator.entries.try_emplace(key);
  TreeEntry& entry = it->second;
  if (fresh) entry.key = key;
  entry.score = std::min(entry.score + signal.weight, 1.0f);
  entry.evidence.push_back(fmt::format("{}:{}:{}", signal.kind, signal.pid, signal.detail));
  // The block limit is tested first, since a score that reaches it may also pass the lower limit.
  if (entry.score >= correlator.blockLimit) {
    return ScanPrevention{"correlated process-tree risk", entry.evidence, entry.score};
  }
  if (entry.score >= correlator.inconclusiveLimit) {
    return ScanInconclusive{fmt::format("correlated score {:.2f} below block threshold", entry.score)};
  }
  return ScanClean{};
}

}  // namespace velk::engine

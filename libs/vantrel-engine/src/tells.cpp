/*
 * Looks for known byte strings in a buffer and turns what it finds into a scored report and, from
 * a set score upward, a prevention. TellStore gathers the needles of its built-in tells, its
 * definition rules and the injection names into one automaton, so one pass over the bytes serves
 * them together. A Scanner is fed those bytes, and report() maps the needle ids it saw back to
 * tells. That mapping goes by position, so after append_definition_rules() a new Scanner must be
 * made.
 */
#include "vantrel/engine/tells.h"

#include <algorithm>
#include <cstring>

#include "vantrel/engine/binary_inspector.h"
#include "velk/base/bytes.h"
#include "velk/base/entropy.h"

namespace velk::engine {

// Needle ids per tell and the ids of the injection names, over one automaton.
struct TellIndex {
  std::vector<std::vector<std::uint32_t>> tell_needles;  // kNone for an empty needle
  std::vector<std::vector<std::vector<std::uint32_t>>> tell_groups;  // alsoAnyOf, the same way
  std::vector<std::uint32_t> injection;
  std::unique_ptr<NeedleAutomaton> automaton;
};

std::string_view tell_family_text(TellFamily f) {
  switch (f) {
    case TellFamily::Ransomware: return "ransomware";
    case TellFamily::ShellcodeDropper: return "shellcode_dropper";
    case TellFamily::Evasion: return "evasion";
  }
  return "ransomware";
}

// Each weight here is at least 0.85, so one matching tell reaches the 0.8 that tell_decision()
// asks for. The flag after the family is requireAll, which asks for all needles instead of one.
// Each list in alsoAnyOf must add a match of its own, and scriptOnly drops the tell inside
// executable images.
std::vector<ByteTell> builtin_tell_rules() {
  using F = TellFamily;
  return {
      {"ransom_vssadmin_delete", {"vssadmin delete shadows"}, 0.85f, F::Ransomware, false},
      {"ransom_wmic_shadow", {"wmic", "shadowcopy", "delete"}, 0.85f, F::Ransomware, true},
      {"ransom_bcdedit_recovery", {"bcdedit", "recoveryenabled"}, 0.85f, F::Ransomware, true},
      {"ransom_note_markers", {"your files have been encrypted", "decrypt your files", "readme_for_decrypt"}, 0.9f,
       F::Ransomware, false},
      {"dropper_msf_marker", {"meterpreter", "metasploit", "msfvenom"}, 0.9f, F::ShellcodeDropper, false},
      {"dropper_cobalt_strike", {"cobaltstrike", "pipe\\msagent_", "beacon.dll"}, 0.9f, F::ShellcodeDropper, false},
      {"dropper_reflective_loader", {"reflectiveloader", "reflectivedllinjection"}, 0.88f, F::ShellcodeDropper, false},
      // A download cradle: fetched or decoded text or code, and its running.
      // The download is told by its call with an argument, not by a word:
      // browsers name their own download handling "DownloadFile" and keep
      // lists of command names ("curl,wget,invoke-webrequest,iwr").
      {"dropper_ps_cradle",
       {".downloadstring(", ".downloaddata(", ".downloadfile(", "net.webclient", "invoke-webrequest ",
        "invoke-restmethod ", "start-bitstransfer ", "iwr http", "irm http", "frombase64string("},
       0.88f,
       F::ShellcodeDropper,
       false,
       {{"invoke-expression", "iex(", "iex (", "|iex", "| iex", "iex $", "]::load("}}},
      // Switching AMSI off from a script: PowerShell's AmsiUtils fields set
      // by reflection, or AmsiScanBuffer looked up to be overwritten. The
      // system's AMSI and PowerShell images carry the same names.
      {"evasion_amsi",
       {"amsiutils", "amsiscanbuffer"},
       0.85f,
       F::Evasion,
       false,
       {{"amsiinitfailed", "amsicontext", "virtualprotect", "writeprocessmemory"}},
       true},
      // Blinding ETW from a script: its write function looked up to be
      // overwritten. ntdll and the kernel export the names themselves.
      {"evasion_etw",
       {"etweventwrite", "nttraceevent"},
       0.85f,
       F::Evasion,
       false,
       {{"virtualprotect", "writeprocessmemory", "ntprotectvirtualmemory"}},
       true},
  };
}

TellStore::TellStore() : TellStore(builtin_tell_rules()) {}

TellStore::TellStore(std::vector<ByteTell> builtin, std::vector<DefinitionRule> rules)
    : builtin_(std::move(builtin)), rules_(std::move(rules)) {
  rebuild();
}

void TellStore::append_definition_rules(std::vector<DefinitionRule> rules) {
  for (auto& r : rules) rules_.push_back(std::move(r));
  rebuild();
}

// Ids are positions in the combined needle list, and a tell's needles come before its groups: with
// the built-in rules the first tell gets id 0 and the second 1, 2 and 3. The new index is built
// aside and swapped in last, so scanners made earlier keep the old one alive.
void TellStore::rebuild() {
  auto idx = std::make_shared<TellIndex>();
  std::vector<std::string> needles;
  auto ids_of = [&](const std::vector<std::string>& list) {
    std::vector<std::uint32_t> ids;
    ids.reserve(list.size());
    for (const auto& n : list) {
      if (n.empty()) {
        // Keeps the empty needle's place; report() treats it as not seen, so a tell that requires
        // all its needles can't match with one.
        ids.push_back(NeedleAutomaton::kNone);
      } else {
        ids.push_back(static_cast<std::uint32_t>(needles.size()));
        needles.push_back(n);
      }
    }
    return ids;
  };
  auto add_tell = [&](const ByteTell& t) {
    idx->tell_needles.push_back(ids_of(t.needles));
    std::vector<std::vector<std::uint32_t>> groups;
    for (const auto& g : t.alsoAnyOf) groups.push_back(ids_of(g));
    idx->tell_groups.push_back(std::move(groups));
  };
  for (const auto& t : builtin_) add_tell(t);
  for (const auto& t : rules_) add_tell(t);
  for (const auto n : injection_api_names) {
    idx->injection.push_back(static_cast<std::uint32_t>(needles.size()));
    needles.emplace_back(n);
  }
  idx->automaton = std::make_unique<NeedleAutomaton>(needles);
  index_ = std::move(idx);
}

// match_ is built from the automaton inside index_, so index_ must be declared, and thus
// initialised, before match_.
TellStore::Scanner::Scanner(const TellStore& store)
    : store_(&store), index_(store.index_), match_(*index_->automaton) {}

double tell_entropy(std::span<const std::uint8_t> buf) {
  double e = byte_entropy(buf);
  if (const auto info = inspect_binary(buf); info && info->valid) {
    for (const auto& s : info->sections) {
      // A packed section in a plain file is averaged away over the whole buffer, so the highest
      // value wins: 5.1 overall and 7.6 in one section give 7.6.
      if (entropy_counts(*info, s)) e = std::max(e, s.entropy);
    }
  }
  return e;
}

bool is_executable_image(std::span<const std::uint8_t> head) {
  if (head.size() >= 2 && head[0] == 'M' && head[1] == 'Z') return true;
  if (head.size() < 4) return false;
  if (head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;
  std::uint32_t v = 0;
  std::memcpy(&v, head.data(), 4);
  // The four bytes are read in the machine's own order, so each magic is listed in both byte
  // orders.
  for (const std::uint32_t magic : {0xFEEDFACEu, 0xFEEDFACFu, 0xCEFAEDFEu, 0xCFFAEDFEu, 0xCAFEBABEu, 0xBEBAFECAu}) {
    if (v == magic) return true;
  }
  return false;
}

// Can be called in the middle of feeding, as the window scan does for the prefix. image says
// whether the bytes belong to an executable; without it the buffer's own first bytes decide, which
// suits a buffer taken from the start of a file.
EngineScanReport TellStore::Scanner::report(std::span<const std::uint8_t> buffer, bool want_entropy,
                                            std::optional<bool> image) const {
  EngineScanReport r;
  const auto& idx = *index_;
  const bool in_image = image.value_or(is_executable_image(buffer));
  const auto seen = [&](std::uint32_t id) { return id != NeedleAutomaton::kNone && match_.seen(id); };
  const auto any = [&](const std::vector<std::uint32_t>& ids) { return std::any_of(ids.begin(), ids.end(), seen); };
  std::size_t k = 0;
  auto matches = [&](const ByteTell& t) {
    const auto& ids = idx.tell_needles[k];
    // Without the empty test, all_of would be true for a requireAll tell that has no needles.
    if (ids.empty() || (t.scriptOnly && in_image)) return false;
    if (!(t.requireAll ? std::all_of(ids.begin(), ids.end(), seen) : any(ids))) return false;
    const auto& groups = idx.tell_groups[k];
    // True for a tell without groups, which then needs its needles alone.
    return std::all_of(groups.begin(), groups.end(), any);
  };
  auto visit = [&](const ByteTell& t) {
    if (matches(t)) {
      r.hits.push_back({t.name, std::string(tell_family_text(t.family)), t.weight});
      r.score = std::min(r.score + t.weight, 1.0f);
    }
    // Moves on for tells that didn't match too; k must follow the order in which rebuild() added
    // them, built-in tells first.
    ++k;
  };
  for (const auto& t : store_->builtin_) visit(t);
  for (const auto& t : store_->rules_) visit(t);
  r.injection = std::any_of(idx.injection.begin(), idx.injection.end(),
                            [&](std::uint32_t id) { return match_.seen_flagged(id); });
  // Entropy needs a pass over the whole buffer, so it is computed when asked for or when an
  // injection name makes it matter below.
  if (want_entropy || r.injection) r.entropy = tell_entropy(buffer);
  if (r.injection && r.entropy > 7.2) {
    r.hits.push_back({"pe-entropy-injection", "structural", 0.9f});
    if (!(r.score > 0.9f)) r.score = 0.9f;
  }
  return r;
}

namespace {
EngineScanReport run_scan(const TellStore& store, std::span<const std::uint8_t> buf, bool want_entropy) {
  TellStore::Scanner sc(store);
  const std::size_t early = std::min(buf.size(), kInjectionScanLimit);
  sc.feed(buf.first(early), true);
  sc.feed(buf.subspan(early), false);
  return sc.report(buf, want_entropy);
}
}  // namespace

EngineScanReport pe_structural_tells(const TellStore& store, std::span<const std::uint8_t> buf) {
  return run_scan(store, buf, true);
}

std::optional<ScanOutcome> tell_decision(const EngineScanReport& r) {
  if (!(r.score >= 0.8f) && !(r.injection && r.entropy > 7.2)) return std::nullopt;
  ScanPrevention p;
  p.reason = "SignatureMatch";
  p.score = std::max(r.score, 0.8f);
  // Names the first hit in store order, which need not be the heaviest; the full list of hits
  // follows it.
  p.rules.push_back("rule:" + (r.hits.empty() ? std::string("signature") : r.hits.front().name));
  for (const auto& h : r.hits) p.rules.push_back(h.family + ":" + h.name + ":" + bin::two_decimals(h.weight));
  return ScanOutcome(std::move(p));
}

std::optional<ScanOutcome> scan_builtin_tells(const TellStore& store, std::span<const std::uint8_t> buf) {
  return tell_decision(run_scan(store, buf, false));
}

bool contains_needle_ci(std::span<const std::uint8_t> buf, std::string_view needle) {
  if (needle.empty() || buf.size() < needle.size()) return false;
  const NeedleAutomaton a({std::string(needle)});
  NeedleAutomaton::Match m(a);
  m.feed(buf);
  return m.seen(0);
}

bool is_eicar(std::span<const std::uint8_t> buf) {
  const auto s = self_test_string();
  if (buf.size() < s.size()) return false;
  const std::string_view bytes(reinterpret_cast<const char*>(buf.data()), buf.size());
  // The string may stand anywhere in the buffer, not just at its start.
  return bytes.find(s) != std::string_view::npos;
}

}  // namespace velk::engine

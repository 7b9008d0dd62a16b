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
      {"dropper_ps_cradle", {"invoke-expression", "downloadstring", "frombase64string", "bypass -nop"}, 0.88f,
       F::ShellcodeDropper, false},
      {"evasion_amsi", {"amsiutils", "amsiinitfailed", "amsicontext"}, 0.85f, F::Evasion, false},
      {"evasion_etw", {"ntdll!etweventwrite", "patch etw", "nttraceevent"}, 0.85f, F::Evasion, false},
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

void TellStore::rebuild() {
  auto idx = std::make_shared<TellIndex>();
  std::vector<std::string> needles;
  auto add_tell = [&](const ByteTell& t) {
    std::vector<std::uint32_t> ids;
    ids.reserve(t.needles.size());
    for (const auto& n : t.needles) {
      if (n.empty()) {
        ids.push_back(NeedleAutomaton::kNone);
      } else {
        ids.push_back(static_cast<std::uint32_t>(needles.size()));
        needles.push_back(n);
      }
    }
    idx->tell_needles.push_back(std::move(ids));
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

TellStore::Scanner::Scanner(const TellStore& store)
    : store_(&store), index_(store.index_), match_(*index_->automaton) {}

double tell_entropy(std::span<const std::uint8_t> buf) {
  double e = byte_entropy(buf);
  if (const auto info = inspect_binary(buf); info && info->valid) {
    for (const auto& s : info->sections) {
      if (entropy_counts(*info, s)) e = std::max(e, s.entropy);
    }
  }
  return e;
}

EngineScanReport TellStore::Scanner::report(std::span<const std::uint8_t> buffer, bool want_entropy) const {
  EngineScanReport r;
  const auto& idx = *index_;
  auto matches = [&](const ByteTell& t, const std::vector<std::uint32_t>& ids) {
    if (ids.empty()) return false;
    if (t.requireAll) {
      return std::all_of(ids.begin(), ids.end(),
                         [&](std::uint32_t id) { return id != NeedleAutomaton::kNone && match_.seen(id); });
    }
    return std::any_of(ids.begin(), ids.end(),
                       [&](std::uint32_t id) { return id != NeedleAutomaton::kNone && match_.seen(id); });
  };
  std::size_t k = 0;
  auto visit = [&](const ByteTell& t) {
    if (matches(t, idx.tell_needles[k])) {
      r.hits.push_back({t.name, std::string(tell_family_text(t.family)), t.weight});
      r.score = std::min(r.score + t.weight, 1.0f);
    }
    ++k;
  };
  for (const auto& t : store_->builtin_) visit(t);
  for (const auto& t : store_->rules_) visit(t);
  r.injection = std::any_of(idx.injection.begin(), idx.injection.end(),
                            [&](std::uint32_t id) { return match_.seen_flagged(id); });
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
  return bytes.find(s) != std::string_view::npos;
}

}  // namespace velk::engine

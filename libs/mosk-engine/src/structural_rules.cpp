/*
 * Checks one process sentence against a fixed set of behaviour rules and returns the rules that
 * matched, each with its score. The evaluator runs one check after another over the same sentence,
 * and these collect their hits in a shared list that is handed out at the end. Helpers then reduce
 * the hits to a highest score or to rule names. A final gate decides whether the sentence counts
 * as anomalous, from a benign profile if there is one and otherwise from the hits.
 */
#include "velk/mosk/structural_rules.h"

#include <algorithm>
#include <initializer_list>
#include <span>

#include "velk/mosk/structural.h"

namespace velk::mosk {
namespace {

struct RuleRow {
  std::string_view id;
  std::uint32_t score;
};
// Rows are looked up by the numeric value of StructuralRule, so their order has to follow that
// enum. A row moved alone would give a rule the id and score of another.
constexpr std::array<RuleRow, kStructuralRuleCount> kRules = {{
    {"mosk.process_hollowing", 90},
    {"mosk.remote_thread_injection", 60},
    {"mosk.credential_dumping", 85},
    {"mosk.run_key_persistence", 70},
    {"mosk.file_persistence", 60},
    {"mosk.mass_encryption_rewrite", 85},
    {"mosk.mass_extension_change", 85},
    {"mosk.backup_sabotage", 80},
}};

constexpr std::uint8_t code(ActionToken a) { return static_cast<std::uint8_t>(a); }

// A step as the step search takes it: one byte per accepted action code.
std::string step(std::initializer_list<ActionToken> actions) {
  std::string s;
  for (ActionToken a : actions) s.push_back(static_cast<char>(code(a)));
  return s;
}

bool is_one_of(std::uint8_t action, std::initializer_list<ActionToken> actions) {
  return std::any_of(actions.begin(), actions.end(), [action](ActionToken a) { return code(a) == action; });
}

// Holds the sentence by reference, so the sentence must outlive this object. The checks only read
// it and append to hits_.
class Rules {
 public:
  explicit Rules(const ProcessSentence& s) : s_(s) {}

  // Edge ends come in as plain indexes. One outside the node list gives nullopt, which the
  // predicates below turn into false, so a check simply does not match on it.
  std::optional<EntityToken> node(std::uint32_t n) const {
    if (n >= s_.nodes.size()) return std::nullopt;
    return s_.nodes[n];
  }
  bool unverified(std::uint32_t n) const {
    const auto t = node(n);
    return t && t->variant == static_cast<std::uint8_t>(EntityKind::UnverifiedBinary);
  }
  // The variant is tested before the class because an unverified binary has a different variant;
  // it cannot match here whatever its member value is.
  bool verified_process_of(std::uint32_t n, std::initializer_list<ProcessClass> classes) const {
    const auto t = node(n);
    if (!t || t->variant != static_cast<std::uint8_t>(EntityKind::Process)) return false;
    return std::any_of(classes.begin(), classes.end(),
                       [&](ProcessClass c) { return t->member == static_cast<std::uint8_t>(c); });
  }
  // Both parts must agree, since member is numbered separately within each kind: the same number
  // stands for one class among files and another among network objects.
  bool object_of(std::uint32_t n, EntityKind kind, std::uint8_t member) const {
    const auto t = node(n);
    return t && t->variant == static_cast<std::uint8_t>(kind) && t->member == member;
  }
  template <class C>
  bool object_in(std::uint32_t n, EntityKind kind, std::initializer_list<C> classes) const {
    return std::any_of(classes.begin(), classes.end(),
                       [&](C c) { return object_of(n, kind, static_cast<std::uint8_t>(c)); });
  }

  // Keeps one hit per rule however many edges support it, so the checks may call this repeatedly.
  // Hits stay in the order in which their rules first matched.
  void add(StructuralRule r) {
    const auto id = static_cast<std::uint8_t>(r);
    if (std::any_of(hits_.begin(), hits_.end(), [id](const StructuralHit& h) { return h.rule == id; })) return;
    hits_.push_back(StructuralHit{.score = kRules[id].score, .rule = id});
  }

  // Looks first for the full chain between one source and one target: gain access or start, write
  // memory, then run a thread. Each step accepts several actions, so OpenProcessAll,
  // WriteProcessMem, QueueApc matches as well as Start, WriteProcessMem, ResumeThread. The
  // single-step test for a remote thread is reached only when no such chain exists, so one
  // sentence yields at most one of the two rules.
  void injection() {
    const std::array<std::string, 3> chain = {
        step({ActionToken::Start, ActionToken::OpenProcessWrite, ActionToken::OpenProcessAll,
              ActionToken::AllocVirtualMem}),
        step({ActionToken::WriteProcessMem}),
        step({ActionToken::ResumeThread, ActionToken::SetThreadContext, ActionToken::CreateRemoteThread,
              ActionToken::QueueApc})};
    const std::array<EdgeStep, 3> steps = {chain[0], chain[1], chain[2]};
    if (const auto pair = find_edge_sequence(s_, steps)) {
      // Installers, the system and this product write into processes they start.
      if (verified_process_of(pair->first, {ProcessClass::SystemProcess, ProcessClass::InstallerProcess,
                                            ProcessClass::ProductProcess})) {
        return;
      }
      add(StructuralRule::ProcessHollowing);
      return;
    }
    const std::string remote = step({ActionToken::CreateRemoteThread});
    const std::array<EdgeStep, 1> lone = {remote};
    // A lone remote thread is weaker evidence than the chain, so it counts only when the source is
    // an unverified binary.
    if (const auto pair = find_edge_sequence(s_, lone); pair && unverified(pair->first)) {
      add(StructuralRule::RemoteThreadInjection);
    }
  }

  // Two kinds of evidence lead to the same rule: opening a credential authority process with read
  // or full access, or reading a credential file. One match is enough, hence the returns.
  void credentials() {
    for (const SubgraphEdge& e : s_.edges) {
      if (unverified(e.source) && is_one_of(e.action, {ActionToken::OpenProcessRead, ActionToken::OpenProcessAll}) &&
          object_of(e.target, EntityKind::Process, static_cast<std::uint8_t>(ProcessClass::CredentialAuthority))) {
        add(StructuralRule::CredentialDumping);
        return;
      }
    }
    for (const SubgraphEdge& e : s_.edges) {
      if (unverified(e.source) && e.action == code(ActionToken::ReadFile) &&
          object_of(e.target, EntityKind::File, static_cast<std::uint8_t>(FileClass::CredentialFile))) {
        add(StructuralRule::CredentialDumping);
        return;
      }
    }
  }

  // Scans to the end without returning early, because registry and file persistence are separate
  // rules and one sentence can hit both. Repeated matches are dropped by add().
  void persistence() {
    for (const SubgraphEdge& e : s_.edges) {
      if (!unverified(e.source)) continue;
      if (is_one_of(e.action, {ActionToken::CreateRegKey, ActionToken::SetRegValue}) &&
          object_in(e.target, EntityKind::Registry,
                    {RegistryClass::RunKeyUser, RegistryClass::RunKeyMachine, RegistryClass::IfeoKey,
                     RegistryClass::WinlogonKey, RegistryClass::AppinitKey})) {
        add(StructuralRule::RunKeyPersistence);
      }
      if (e.action == code(ActionToken::WriteFile) &&
          object_in(e.target, EntityKind::File,
                    {FileClass::PersistenceFile, FileClass::ScheduledTaskFile, FileClass::ServiceUnitFile,
                     FileClass::ShellProfileFile})) {
        add(StructuralRule::FilePersistence);
      }
    }
  }

  // Counts matching edges, not distinct files, and does not look at who made them. Four
  // high-entropy writes to user files give no hit, the fifth reaches the threshold. Renames that
  // changed the extension are counted apart, so four of each kind still give nothing.
  void mass_changes() {
    std::size_t rewrites = 0;
    std::size_t renames = 0;
    for (const SubgraphEdge& e : s_.edges) {
      if (e.action == code(ActionToken::WriteFile) && e.flags.high_entropy) {
        const auto t = node(e.target);
        const bool user_data = t && t->is_file() &&
                               (t->member <= static_cast<std::uint8_t>(FileClass::DatabaseFile) ||
                                t->member == static_cast<std::uint8_t>(FileClass::TextFile) ||
                                t->member == static_cast<std::uint8_t>(FileClass::RansomExtensionFile));
        if (user_data) ++rewrites;
      }
      if (e.action == code(ActionToken::Rename) && e.flags.extension_changed) ++renames;
    }
    if (rewrites >= 5) add(StructuralRule::MassEncryptionRewrite);
    if (renames >= 5) add(StructuralRule::MassExtensionChange);
  }

  void sabotage() {
    for (const SubgraphEdge& e : s_.edges) {
      if (is_one_of(e.action, {ActionToken::DeleteShadowCopy, ActionToken::DeleteBackup,
                               ActionToken::DisableRecovery})) {
        add(StructuralRule::BackupSabotage);
        return;
      }
    }
  }

  // Moves the hits out, so it is called once, after the checks.
  std::vector<StructuralHit> take() { return std::move(hits_); }

 private:
  const ProcessSentence& s_;
  std::vector<StructuralHit> hits_;
};

}  // namespace

std::string_view structural_rule_id(std::uint8_t rule) {
  return rule < kRules.size() ? kRules[rule].id : std::string_view();
}

std::uint32_t structural_rule_score(std::uint8_t rule) { return rule < kRules.size() ? kRules[rule].score : 0; }

std::vector<StructuralHit> evaluate_structural_rules(const ProcessSentence& sentence) {
  Rules rules(sentence);
  rules.injection();
  rules.credentials();
  rules.persistence();
  rules.mass_changes();
  rules.sabotage();
  return rules.take();
}

std::uint32_t max_structural_score(const std::vector<StructuralHit>& hits) {
  // Starting at zero means that an empty hit list scores 0. Scores are not summed: hits of 60 and
  // 85 give 85.
  std::uint32_t best = 0;
  for (const StructuralHit& h : hits) best = std::max(best, h.score);
  return best;
}

std::vector<std::string> structural_rule_ids(const std::vector<StructuralHit>& hits) {
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (const StructuralHit& h : hits) ids.emplace_back(structural_rule_id(h.rule));
  return ids;
}

AnomalyGate anomaly_gate(const std::optional<BenignProfile>& profile, const GraphHashScheme& embedder,
                         const ProcessSentence& sentence, const std::vector<StructuralHit>& hits) {
  // With a profile, distance alone decides and the rule hits are ignored; without one, any hit
  // opens the gate. The flag is set only in the first case, which lets a caller tell an opening by
  // distance from one by rules.
  if (profile) {
    const bool far = unlike_benign(*profile, embedder.embed(sentence));
    return AnomalyGate{.open = far, .distance_flag = far};
  }
  return AnomalyGate{.open = !hits.empty(), .distance_flag = false};
}

}  // namespace velk::mosk

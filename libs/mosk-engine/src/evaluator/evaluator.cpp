// The mosk evaluator: one event at a time, under the engine's lock.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velk/base/fnv.h"
#include "velk/base/text.h"
#include "velk/mosk/classify.h"
#include "velk/mosk/event_tokens.h"
#include "velk/mosk/rollback.h"
#include "velk/mosk/runtime.h"
#include "velk/mosk/structural_rules.h"
#include "velk/platform/file_ops.h"
#include "velk/base/paths.h"

namespace velk::mosk {
namespace {

namespace fs = std::filesystem;
using behavior::BehaviorEvent;
using behavior::EventKind;

inline constexpr std::size_t kRecentFolders = 4;
// A limit for each process; once it is reached, further files are ignored and the earlier ones
// stay.
inline constexpr std::size_t kDroppedExecutables = 256;
// A score from here up counts both as a violation and as a high anomaly, so it leads to quarantine
// without the model's agreement.
inline constexpr std::uint32_t kStrongStructuralScore = 80;
inline constexpr std::string_view kQuarantineReason = "mosk.ransomware";

// The text before the path's last "/" or "\" (trailing separators ignored);
// empty when it has none.
std::string parent_text(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Both separators count on each platform: "/a/b/" gives "/a", "/x" gives "/", and "x" gives an
  // empty text.
  const std::size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos) return {};
  if (cut == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, cut));
}

// Compares whole path components, so the root /data covers /data/x but not /database. An empty
// root is refused, since a loop without components would accept any path.
bool below_root(const fs::path& path, const fs::path& root) {
  if (root.empty()) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// A check installed in the runtime replaces the built-in one. Pid 0 stands for an unknown process
// and is not protected.
bool is_protected(const MoskRuntime& rt, std::uint32_t pid, std::string_view image) {
  if (pid == 0) return false;
  return rt.protected_processes ? rt.protected_processes->is_protected_process(pid, image)
                                : is_protected_process(pid, image);
}

// A process without a token in the graph counts as unverified, which makes its image and the
// executables it writes candidates for quarantine.
bool verified_in_graph(const MoskRuntime& rt, std::uint32_t pid) {
  const auto token = graph_process_token(rt.graph, pid);
  return token && token->variant == static_cast<std::uint8_t>(EntityKind::Process);
}

// A value carried by the event wins, and the file is sampled only without one. A failed or empty
// sample counts as not high.
bool high_entropy_write(const BehaviorEvent& e, double bits) {
  if (e.entropy) return *e.entropy >= bits;
  const auto sampled = sample_entropy(utf8_path(e.path));
  return sampled && sampled->has_value() && **sampled >= bits;
}

void remember_folder(MoskRuntime& rt, std::uint32_t pid, const std::string& folder) {
  std::deque<fs::path>& folders = rt.recent_folders[pid];
  const fs::path f = utf8_path(folder);
  // A known folder keeps its place, so eviction follows the order of first sight: after A, B, C,
  // D, a new E pushes out A.
  if (std::find(folders.begin(), folders.end(), f) != folders.end()) return;
  if (folders.size() >= kRecentFolders) folders.pop_front();
  folders.push_back(f);
}

struct Observed {
  // Set by file observations and destructive commands alike; protect_write is called only when it
  // is true.
  bool any = false;
  // Enough by itself to confirm the event, whatever verdict the detector gives.
  bool honey = false;
};

// The file observations of stage 7.2.
void observe_file(MoskRuntime& rt, const BehaviorEvent& e, const EventTokens& tokens, std::uint64_t now,
                  Observed& seen) {
  const std::uint32_t pid = e.pid;
  auto observe = [&](const RansomObservation& o) {
    (void)observe_ransom(rt.detector, pid, now, o);
    seen.any = true;
  };
  const std::string folder = parent_text(e.path);
  remember_folder(rt, pid, folder);
  const fs::path path = utf8_path(e.path);
  if (pid != 0 && is_decoy(rt.decoys, path)) observe(ransom_observation::DecoyTouched{});
  if (rt.honey.is_token(path)) {
    observe(ransom_observation::HoneyTouched{});
    seen.honey = true;
  }
  for (const fs::path& root : rt.config.protected_roots) {
    if (!below_root(path, root)) continue;
    if (e.kind == EventKind::FileRename) {
      // Renames without a changed extension are reported too, with flagged false; writes below
      // likewise pass on a low entropy result.
      const bool flagged = std::any_of(tokens.tokens.begin(), tokens.tokens.end(),
                                       [](const EventToken& t) { return t.flags.extension_changed; });
      observe(ransom_observation::ExtensionChange{.flagged = flagged});
    } else if (e.kind == EventKind::FileWrite) {
      observe(ransom_observation::HighEntropyWrite{.high = high_entropy_write(e, rt.config.high_entropy_bits)});
    }
    // One matching root is enough; with nested roots the same event would otherwise be observed
    // twice.
    break;
  }
  // The checks below concern files left on disk, which a delete does not leave.
  if (e.kind == EventKind::FileDelete) return;
  const std::string_view name = behavior::file_basename(e.path);
  if (is_valid_utf8(name) && is_ransom_note_name(name)) {
    // The hash lets the detector tell notes in different folders apart without holding the path.
    observe(ransom_observation::RansomNote{.folder_hash = fnv1a64(folder)});
  }
  const FileClass c = classify_file_path(e.path);
  if ((c == FileClass::ExecutableFile || c == FileClass::LibraryFile || c == FileClass::ScriptFile) &&
      !verified_in_graph(rt, pid)) {
    // apply_ransom_response later takes this list as its quarantine candidates. The size limit
    // also bounds the linear search for duplicates.
    std::vector<fs::path>& dropped = rt.dropped_executables[pid];
    if (dropped.size() < kDroppedExecutables && std::find(dropped.begin(), dropped.end(), path) == dropped.end()) {
      dropped.push_back(path);
    }
  }
}

std::string tree_text(const std::vector<std::uint32_t>& tree) {
  std::string out = "tree=[";
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(tree[i]);
  }
  out += "]";
  return out;
}

bool regular_file(const std::string& path) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  // entry_kind returns an error that tests false on success, so a failed lookup gives false here.
  return !platform::entry_kind(utf8_path(path), kind) && kind == platform::EntryKind::Regular;
}

}  // namespace

// Drops the state held under a pid, because the system may give the number to a new process, which
// must not inherit verdicts or a past response. A new map keyed by pid needs its own erase here.
void forget_mosk_process(MoskRuntime& rt, std::uint32_t pid) {
  graph_forget_pid(rt.graph, pid);
  rt.detector.forget(pid);
  rt.tsm.history.erase(pid);
  WriteCache& cache = rt.cache;
  // The predicate also deletes the stored blob and corrects the byte count, so it must run once
  // for each copy. The subtraction stops at 0 instead of wrapping.
  std::erase_if(cache.copies, [&](const ProtectedCopy& c) {
    if (c.pid != pid) return false;
    (void)platform::remove_file(c.blob);
    cache.bytes_held = cache.bytes_held > c.size ? cache.bytes_held - c.size : 0;
    return true;
  });
  std::erase_if(cache.renames, [&](const RenameRecord& r) { return r.pid == pid; });
  std::erase_if(cache.created, [&](const CreatedFile& f) { return f.pid == pid; });
  std::erase_if(cache.vanished, [&](const VanishedFile& f) { return f.pid == pid; });
  rt.images.erase(pid);
  rt.recent_folders.erase(pid);
  rt.dropped_executables.erase(pid);
  rt.decision_memory.erase(pid);
  rt.responded.erase(pid);
  rt.parents.erase(pid);
  rt.first_seen_ms.erase(pid);
  rt.last_action_ms.erase(pid);
}

ResponseReport apply_ransom_response(MoskRuntime& rt, std::uint32_t actor, std::uint8_t outcome, bool suspend,
                                     bool confirmed, std::uint64_t now) {
  ResponseReport report;
  ProcessControl* control = rt.process_control.get();
  // Stands in when no process control is installed, so the steps below need no null checks. It is
  // declared at function scope because control may point to it until the return.
  UnsupportedPlatformSensor none;
  if (control == nullptr) control = &none;
  // 1. Quarantine candidates.
  std::vector<fs::path> candidates;
  if (auto it = rt.dropped_executables.find(actor); it != rt.dropped_executables.end()) {
    // Moving the list out and erasing the entry keeps a second response from quarantining the same
    // files again.
    candidates = std::move(it->second);
    rt.dropped_executables.erase(it);
  }
  const std::string image = image_of_pid(rt, actor);
  if (!image.empty() && !is_protected(rt, actor, image) && !verified_in_graph(rt, actor) && regular_file(image) &&
      std::find(candidates.begin(), candidates.end(), utf8_path(image)) == candidates.end()) {
    candidates.emplace_back(image);
  }
  // 2. The tree, depth first, the last child first.
  std::vector<std::uint32_t> stack{actor};
  std::set<std::uint32_t> visited;
  while (!stack.empty()) {
    const std::uint32_t pid = stack.back();
    stack.pop_back();
    // The visited set ends cycles and repeated children. If 10 has children 20 and 30, and 20 has
    // child 40, the tree is 10, 30, 20, 40. For actor 0 it stays empty.
    if (pid == 0 || !visited.insert(pid).second) continue;
    report.tree.push_back(pid);
    for (const std::uint32_t child : control->child_processes(pid)) stack.push_back(child);
  }
  // 3.
  append_chained_action(rt.journal, now, confirmed ? "ransomware_confirmed" : "anomaly_response", actor,
                        tree_text(report.tree));
  // 4.
  std::vector<std::uint32_t> actionable;
  // A protected member is left out alone; its children were already collected and are judged by
  // themselves.
  for (const std::uint32_t member : report.tree) {
    const std::string member_image = control->process_image(member).value_or(std::string());
    if (is_protected(rt, member, member_image)) {
      report.skipped_protected.push_back(member);
      append_chained_action(rt.journal, now, "skipped_protected_process", member, "");
    } else {
      actionable.push_back(member);
    }
  }
  // 5.
  if (suspend) {
    // Suspension comes before the rollback, so that suspended processes cannot write to files
    // while they are restored. A failure is recorded and the member remains actionable, so a later
    // kill is still tried.
    for (const std::uint32_t member : actionable) {
      auto done = control->suspend_process(member);
      if (done) {
        report.suspended.push_back(member);
        append_chained_action(rt.journal, now, "suspended", member, "");
      } else {
        const std::string display = process_control_error_display(done.error());
        report.errors.push_back("suspend " + std::to_string(member) + ": " + display);
        append_chained_action(rt.journal, now, "suspend_failed", member, display);
      }
    }
  }
  // 6.
  if (confirmed) {
    std::set<std::uint32_t> pids(actionable.begin(), actionable.end());
    // The actor's writes are rolled back even when the actor is protected and missing from
    // actionable; other protected members are left out.
    pids.insert(actor);
    RollbackReport rollback = rollback_protected_writes(rt.cache, pids);
    for (const RestoreResult& r : rollback.restores) {
      append_chained_action(rt.journal, now, "rollback", actor,
                            r.path.string() + " " + restore_outcome_debug(r.outcome));
    }
    for (const fs::path& p : rollback.set_aside) append_chained_action(rt.journal, now, "set_aside", actor, p.string());
    report.rolled_back = std::move(rollback.restores);
    report.set_aside = std::move(rollback.set_aside);
  }
  // 7.
  for (const fs::path& path : candidates) {
    // A missing quarantine yields an error result, so such candidates take the ordinary failure
    // path and appear in quarantine_failed.
    auto held = rt.quarantine ? rt.quarantine->quarantine_file(path, kQuarantineReason)
                              : Result<std::string, ProcessControlError>(
                                    Err{ProcessControlError::unsupported("no quarantine")});
    if (held) {
      report.quarantined.push_back(path);
      append_chained_action(rt.journal, now, "quarantined", actor, path.string() + " id=" + *held);
    } else {
      const std::string display = process_control_error_display(held.error());
      report.quarantine_failed.push_back(QuarantineFailure{.path = path, .error = display});
      append_chained_action(rt.journal, now, "quarantine_failed", actor, path.string() + " " + display);
    }
  }
  // 8.
  if (outcome == kOutcomeBlockAndKill) {
    for (const std::uint32_t member : actionable) {
      auto done = control->kill_process(member);
      if (done) {
        report.killed.push_back(member);
        append_chained_action(rt.journal, now, "killed", member, "");
      } else {
        report.errors.push_back("kill " + std::to_string(member) + ": " + process_control_error_display(done.error()));
      }
    }
  }
  return report;
}

// Returns at most one decision. The result is empty for a process exit, for an event without
// findings, and for a finding no graver than one already reported for the actor.
std::vector<MoskDecision> mosk_evaluate_event(MoskRuntime& rt, const BehaviorEvent& e) {
  // 1.
  rt.events += 1;
  const std::uint64_t now = e.ts_ms;
  std::uint32_t actor = e.pid;
  // 2 to 4.
  const EventTokens tokens = tokenize_event(rt.graph, e, rt.config.high_entropy_bits);
  std::vector<std::string> context;
  // Built before the event's tokens enter the graph, so that the context covers only earlier
  // behaviour.
  if (e.pid != 0 && rt.model_backend) context = build_context_words(rt, e.pid);
  add_tokens_to_graph(rt.graph, tokens.tokens, now);
  // 5.
  if (e.kind == EventKind::ProcessStart) {
    rt.images[e.pid] = e.image;
  } else if (e.pid != 0 && !e.image.empty() && rt.images.count(e.pid) == 0) {
    rt.images[e.pid] = e.image;
  }
  // 6.
  if (e.kind == EventKind::ProcessExit) {
    forget_mosk_process(rt, e.pid);
    return {};
  }
  // 7.
  RansomVerdict prior = assess_ransom_process(rt.detector, e.pid).verdict;
  Observed seen;
  const bool file_kind =
      e.kind == EventKind::FileWrite || e.kind == EventKind::FileRename || e.kind == EventKind::FileDelete;
  if (file_kind && !e.path.empty()) observe_file(rt, e, tokens, now, seen);
  if (tokens.destructive) {
    const ransom_observation::BackupSabotage sabotage{.kind = *tokens.destructive};
    (void)observe_ransom(rt.detector, e.pid, now, sabotage);
    seen.any = true;
    // A destructive command is often a short-lived tool, so its parent is charged as well and
    // becomes the actor. If 40 starts 50 with such a command, both get the observation and the
    // decision names 40. The parent's prior verdict must be read before its own observation.
    if (e.kind == EventKind::ProcessStart && e.ppid != 0) {
      prior = assess_ransom_process(rt.detector, e.ppid).verdict;
      (void)observe_ransom(rt.detector, e.ppid, now, sabotage);
      actor = e.ppid;
    }
  }
  RansomAssessment ransom = assess_ransom_process(rt.detector, actor);
  if (prior == RansomVerdict::None && ransom.verdict != RansomVerdict::None && seen.any) protect_write(rt, actor, now);
  // 8.
  const std::string_view action_word = tokens.tokens.empty() ? std::string_view() : token_action_word(tokens.tokens.back());
  // 9.
  std::vector<StructuralHit> hits;
  std::uint32_t max_score = 0;
  AnomalyGate gate;
  TsmVerdict tsm = TsmVerdict::NotEvaluated;
  // Without a known actor there is no sentence, so the score stays 0 and only the detector or a
  // honey token can lead to a decision.
  if (actor != 0) {
    // The behaviour of the evaluator's window before this event.
    const std::uint64_t since = now > rt.config.evaluator_window_ms ? now - rt.config.evaluator_window_ms : 0;
    if (const auto sentence = process_sentence(rt.graph, actor, rt.config.sentence_depth, since)) {
      hits = evaluate_structural_rules(*sentence);
      max_score = max_structural_score(hits);
      gate = anomaly_gate(rt.benign_profile, rt.graph_hash, *sentence, hits);
      tsm = tsm_check(rt, actor, context, action_word, gate.open, now);
    }
  }
  // 10. A strong structural hit is a violation whatever the model answers:
  // the model may add violations, never take one away.
  const bool confirmed = ransom.verdict == RansomVerdict::Confirmed || seen.honey;
  const bool violation = tsm == TsmVerdict::Violation || max_score >= kStrongStructuralScore;
  // A model violation with score 79 and no distance flag is only logged; at 80 the same event is
  // quarantined, unless the actor is protected.
  const bool high_anomaly = gate.distance_flag || max_score >= kStrongStructuralScore;
  const bool protected_actor = is_protected(rt, actor, image_of_pid(rt, actor));
  MoskDecision d;
  d.pid = actor;
  d.honey_bitten = seen.honey;
  d.tsm = tsm;
  d.rules = structural_rule_ids(hits);
  // The first matching branch wins, from the gravest down. A protected actor keeps the severity,
  // but its outcome falls to log only.
  if (confirmed) {
    if (seen.honey) d.reasons.emplace_back("honey_token_bitten");
    if (ransom.verdict == RansomVerdict::Confirmed) d.reasons.emplace_back("ransomware_confirmed");
    d.severity = 3;
    if (protected_actor) {
      d.reasons.emplace_back("protected_process_override");
      d.outcome = kOutcomeLogOnly;
    } else if (rt.config.kill_admitted) {
      d.outcome = kOutcomeBlockAndKill;
      d.suspend = true;
    } else {
      d.reasons.emplace_back("kill_not_admitted");
      d.outcome = kOutcomeQuarantine;
      d.suspend = rt.config.suspend_admitted;
    }
  } else if (violation && high_anomaly) {
    d.reasons.emplace_back("tsm_violation_with_high_anomaly");
    d.severity = 2;
    if (protected_actor) {
      d.reasons.emplace_back("protected_process_override");
      d.outcome = kOutcomeLogOnly;
    } else {
      d.outcome = kOutcomeQuarantine;
    }
  } else if (violation) {
    d.reasons.emplace_back("tsm_violation");
    d.outcome = kOutcomeLogOnly;
    d.severity = 1;
  } else if (ransom.verdict == RansomVerdict::Suspected) {
    d.reasons.emplace_back("ransomware_suspected");
    d.outcome = kOutcomeLogOnly;
    d.severity = 1;
  }
  // The verdict is read through d from here on, since ransom has been moved from.
  d.ransom = std::move(ransom);
  if (d.outcome == 0) return {};
  // 11.
  const auto remembered = rt.decision_memory.find(actor);
  const DecisionMemory before = remembered == rt.decision_memory.end() ? DecisionMemory{} : remembered->second;
  // Repeats are dropped unless the outcome or the verdict rises, which relies on both being
  // ordered by gravity. A bite on a honey token is reported each time.
  if (d.outcome <= before.outcome && d.ransom.verdict <= before.level && !d.honey_bitten) return {};
  rt.decision_memory[actor] = DecisionMemory{.outcome = d.outcome, .level = d.ransom.verdict};
  // 12.
  if (d.outcome >= kOutcomeQuarantine) {
    const auto responded = rt.responded.find(actor);
    // The stored flag tells whether the earlier response was a confirmed one. An unconfirmed
    // response may be followed by one confirmed response; after that, decisions are still returned
    // but nothing more is done until the pid is forgotten.
    const bool blocked = responded != rt.responded.end() && (!confirmed || responded->second);
    if (!blocked) {
      rt.responded[actor] = confirmed;
      d.response = apply_ransom_response(rt, actor, d.outcome, d.suspend, confirmed, now);
    }
  }
  // 13.
  rt.last_anomaly = LastAnomaly{.ts_ms = now,
                                .pid = actor,
                                .action = std::string(mosk_outcome_word(d.outcome)),
                                .reasons = d.reasons,
                                .rules = d.rules};
  std::vector<MoskDecision> out;
  out.push_back(std::move(d));
  return out;
}

std::string_view mosk_outcome_word(std::uint8_t outcome) {
  switch (outcome) {
    case kOutcomeLogOnly: return "log_only";
    case kOutcomeQuarantine: return "quarantine";
    case kOutcomeBlockAndKill: return "block_and_kill";
    default: return "";
  }
}

}  // namespace velk::mosk

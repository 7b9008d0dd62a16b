/*
 * Connects the behavior steps to the mosk runtime, the pending hits and the shared state time. One
 * static service object is registered once, together with the host functions that the mosk side
 * calls back. Each event then goes through the current evaluator, and its decisions come back as
 * plain actions. The evaluator can be replaced while steps are running.
 */
#include "protection/resident/mosk_host/mosk_host.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "protection/resident/pending_hits/pending_hits.h"
#include "protection/resident/resident.h"
#include "quarantine/path_guard/path_guard.h"
#include "skarn/noise_host/noise_runtime.h"
#include "velk/base/text.h"
#include "velk/behavior/step.h"

namespace velk {
namespace {

class ResidentStepServices final : public behavior::BehaviorStepServices {
 public:
  void set_evaluator(MoskEvaluator evaluator) {
    std::lock_guard lock(mu_);
    evaluator_ = std::move(evaluator);
  }

  std::optional<std::vector<behavior::StepMoskAction>> mosk_step(const behavior::BehaviorEvent& event) override {
    // Copied under the lock and called outside it, so a long evaluation does not block
    // set_evaluator. A step already under way finishes with the evaluator it copied.
    MoskEvaluator evaluator;
    {
      std::lock_guard lock(mu_);
      evaluator = evaluator_;
    }
    mosk::MoskRuntimeGuard guard = mosk::mosk_runtime();
    mosk::MoskRuntime* runtime = guard.get();
    // No value means that nothing was evaluated; an empty list means that the evaluator ran and
    // decided nothing.
    if (runtime == nullptr || !evaluator) return std::nullopt;
    const std::vector<mosk::MoskDecision> decisions = evaluator(*runtime, event);
    // Uses the runtime, so it has to come before the guard is released. The conversion below needs
    // only the copied decisions.
    mosk::refresh_mosk_status(*runtime, event.ts_ms, !decisions.empty());
    guard.unlock();
    std::vector<behavior::StepMoskAction> out;
    out.reserve(decisions.size());
    for (const mosk::MoskDecision& d : decisions) {
      out.push_back(behavior::StepMoskAction{.kind = std::string(mosk::mosk_outcome_word(d.outcome)), .pid = d.pid});
    }
    return out;
  }

  void stamp_shared_state_time(std::uint64_t) override { skarn::stamp_shared_state_time(); }

  void pending_hit_append(const behavior::StepPendingHit& hit) override {
    (void)velk::pending_hit_append(resident_runtime_dir(), PendingResidentHit{.path = hit.path,
                                                                               .rule = hit.rule,
                                                                               .family = hit.family,
                                                                               .rule_author = std::nullopt,
                                                                               .detected_at = hit.detected_at});
  }

 private:
  std::mutex mu_;
  MoskEvaluator evaluator_ = mosk::mosk_evaluate_event;
};

ResidentStepServices& services() {
  // Lives until the program ends, so the registered pointer stays valid.
  static ResidentStepServices s;
  return s;
}

}  // namespace

void ensure_behavior_step_services() {
  static std::once_flag once;
  std::call_once(once, [] {
    mosk::register_mosk_host(mosk::MoskHostServices{
        .runtime_dir = [] { return resident_runtime_dir(); },
        .is_protected_path = [](const std::filesystem::path& p) {
          return quarantine::is_protected_path(utf8_lossy(p.string()));
        }});
    behavior::register_behavior_step_services(&services());
  });
}

// Registration happens only once, but each call replaces the evaluator.
void install_behavior_step_services(MoskEvaluator evaluator) {
  ensure_behavior_step_services();
  services().set_evaluator(std::move(evaluator));
}

}  // namespace velk

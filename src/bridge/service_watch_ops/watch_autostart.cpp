/*
 * Keeps the watch's opt-in policy in one JSON file and starts the watch from it on request.
 * Loading passes through read_watch_autostart_text, which turns bad input into the off policy, so
 * the set and apply paths need no failure branch for it. Setting writes the file, logs evidence
 * and reloads, so that the answer shows what the disk holds. Applying loads the policy, starts the
 * watch and logs the outcome; this code takes the bridge lock itself only in log_evidence, after
 * the start has returned.
 */
#include "bridge/service_watch_ops/watch_autostart.h"

#include "bridge/protection_bridge/bridge_state.h"
#include "bridge/service_watch_status/service_watch_status.h"
#include "protection/realtime/cap_soak/realtime_backend.h"
#include "protection/realtime/service_watch/service_watch.h"
#include "support/files.h"
#include "velk/base/json/parse.h"

namespace velk::bridge {
namespace {

namespace fs = std::filesystem;

// What the file holds: the two keys, in this order.
struct StoredPolicy {
  // The statement is not stored: with_statement derives it from optIn on each read.
  bool optIn = false;
  std::vector<std::string> roots;
};

const char* word(bool b) { return b ? "true" : "false"; }

WatchAutostartPolicy with_statement(bool opt_in, std::vector<std::string> roots) {
  return WatchAutostartPolicy{.optIn = opt_in,
                              .roots = std::move(roots),
                              .statement = std::string(opt_in ? kAutostartOn : kAutostartOff)};
}

// Holds the bridge lock until it returns, so the append and its counter change together. The
// counter moves last, so a failed append is not counted.
Status log_evidence(std::string_view kind, const std::string& summary) {
  auto access = lock_bridge();
  if (!access) return err(access.error());
  BridgeState& s = **access;
  if (auto line = av_bridge_evidence_append(s.root, kind, summary); !line.ok()) return err(line.error());
  saturating_increment(s.counters.evidenceAppends);
  return {};
}

}  // namespace
}  // namespace velk::bridge

// A specialisation has to stand in a namespace enclosing the template, so velk::bridge is closed
// around it; it must also precede the json::encode call that uses it.
template <>
struct velk::json::RecordShape<velk::bridge::StoredPolicy> {
  using T = velk::bridge::StoredPolicy;
  static constexpr std::string_view name = "WatchAutostartFile";
  static constexpr auto fields = std::tuple{field("optIn", &T::optIn), field("roots", &T::roots)};
};

namespace velk::bridge {

fs::path watch_autostart_path() { return av_bridge_root() / kWatchAutostartFile; }

WatchAutostartPolicy read_watch_autostart_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return with_statement(false, {});
  bool opt_in = false;
  // A value of another type leaves the flag off: "true" in quotes or the number 1 is no consent.
  // For example, optIn true with roots ["/a", 5, "/b"] reads as on over /a and /b.
  if (const json::Value* v = parsed->find("optIn"); v != nullptr && v->is_bool()) opt_in = v->as_bool();
  std::vector<std::string> roots;
  if (const json::Value* v = parsed->find("roots"); v != nullptr && v->is_array()) {
    for (const json::Value& item : v->as_array()) {
      if (item.is_string()) roots.push_back(item.as_string());
    }
  }
  return with_statement(opt_in, std::move(roots));
}

WatchAutostartPolicy load_watch_autostart_policy() {
  auto text = read_file_bounded(watch_autostart_path(), kWatchAutostartMaxBytes);
  if (!text) return with_statement(false, {});
  return read_watch_autostart_text(*text);
}

Result<WatchAutostartPolicy> set_watch_autostart_policy(bool opt_in, std::optional<std::vector<std::string>> roots) {
  // Only an absent list takes the default roots here. A list given but empty is stored empty, and
  // apply_watch_autostart replaces it with the defaults when it runs.
  StoredPolicy stored{.optIn = opt_in,
                      .roots = roots ? std::move(*roots) : realtime::service_watch_default_roots()};
  // Checked before the write, and for the default roots too: four pass, five are refused.
  if (stored.roots.size() > kWatchAutostartMaxRoots) return err(std::string(kAutostartTooManyRoots));
  // Written whole through a temporary sibling, so that a crash never leaves
  // a torn policy; owner-only, as the bridge folder is.
  if (auto written = atomic_write_private(watch_autostart_path(), json::encode(stored)); !written.ok()) {
    return err(written.error());
  }
  // The policy is already on disk here, so an error from the log does not mean that the old policy
  // still holds.
  if (auto logged = log_evidence("watch_autostart", std::string("opt_in=") + word(opt_in) +
                                                        " roots=" + std::to_string(stored.roots.size()));
      !logged.ok()) {
    return err(logged.error());
  }
  return load_watch_autostart_policy();
}

Result<WatchAutostartApplyReport> apply_watch_autostart() {
  const WatchAutostartPolicy policy = load_watch_autostart_policy();
  // Opted out, the call returns before any start or evidence line. It does not stop a watch that
  // is already running; watchStarted speaks for this call alone.
  if (!policy.optIn) {
    return WatchAutostartApplyReport{.optIn = false,
                                     .watchStarted = false,
                                     .fanotifyLiveDeny = false,
                                     .roots = policy.roots,
                                     .statement = std::string(kAutostartNothingStarted)};
  }
  // Resolved once, so that the watch, the deny loop's status and the report all name the same
  // roots.
  const std::vector<std::string> roots =
      policy.roots.empty() ? realtime::service_watch_default_roots() : policy.roots;
  auto started = realtime::start_service_watch_thread(roots, std::nullopt);
  if (!started) return err(started.error());
  // Taken from the snapshot that the start returned, not from a second look at the watch.
  const bool running = service_watch_poll(*started).running;
  const realtime::FanotifyLoopStatus loop = realtime::fanotify_loop_absent(roots);
  // The two facts are logged apart, as in "watch=true fanotify_live=false", so a running watch is
  // never taken for a live deny loop.
  if (auto logged = log_evidence("watch_autostart_apply", std::string("watch=") + word(running) +
                                                              " fanotify_live=" + word(loop.liveDeny));
      !logged.ok()) {
    return err(logged.error());
  }
  return WatchAutostartApplyReport{
      .optIn = true,
      .watchStarted = running,
      .fanotifyLiveDeny = loop.liveDeny,
      .roots = roots,
      .statement = std::string("Opt-in apply: user-mode watch running=") + word(running) +
                   "; fanotify live_deny=" + word(loop.liveDeny) + " (" + loop.statement + ")"};
}

}  // namespace velk::bridge

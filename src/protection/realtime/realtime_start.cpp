/*
 * Decides which folders a realtime watcher covers, starts it on its own thread and stores the
 * on/off choice. plan_realtime_start() turns the requested roots into a final list and a mode, and
 * start_realtime_watcher() hands that plan to run_realtime_watcher() on a new thread. The starter
 * and the thread share the stop flag, the state and the drop counter, and the thread sends its
 * start result back through a promise. An empty text in that promise means success; any other text
 * becomes the error returned to the caller.
 */
#include "protection/realtime/realtime_start.h"

#include <algorithm>
#include <future>
#include <thread>
#include <utility>

#include "protection/resident/resident_runtime.h"
#include "protection/resident/watch_roots.h"
#include "scanning/rules/scan_roots.h"
#include "support/env.h"
#include "support/files.h"
#include "support/paths.h"
#include "velk/base/json/codec.h"
#include "velk/base/paths.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/system_activity.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

struct RealtimeChoiceRecord {
  bool enabled = true;
};

bool is_existing_folder(const fs::path& p) {
  return !p.empty() && platform::kind(p, platform::Links::Followed) == platform::EntryKind::Folder;
}

// Compares the paths as spelled, without resolving links, so two names of one folder can both stay
// in the list. The order of the calls is the order of the roots.
void add_candidate(std::vector<fs::path>& list, const fs::path& p) {
  if (!is_existing_folder(p)) return;
  if (std::find(list.begin(), list.end(), p) != list.end()) return;
  list.push_back(p);
}

}  // namespace
}  // namespace velk

// The namespaces are closed above because a specialisation has to stand in a scope that encloses
// velk::json. It also has to come before write_realtime_choice(), whose encode call makes use of
// it.
template <>
struct velk::json::RecordShape<velk::RealtimeChoiceRecord> {
  static constexpr std::string_view name = "RealtimeChoice";
  static constexpr auto fields = std::tuple{field("enabled", &velk::RealtimeChoiceRecord::enabled)};
};

namespace velk {

// The marker may stand anywhere in the path, so /tmp/velk-rt-7/sub counts as well as the temporary
// folder itself.
bool is_own_temporary_folder(const fs::path& root) {
  const std::string text = root.string();
  for (const char* marker : {"velk-rt-", "velk-resident-", "velk-es-", "velk-fanotify-"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool is_watchable_root(const fs::path& root) { return is_markable_watch_root(root) || is_safe_resident_root(root); }

std::vector<fs::path> extra_drive_roots() {
  std::vector<fs::path> out;
  for (const fs::path& root : platform::system_activity().mounted_roots()) {
    if (is_existing_folder(root) && std::find(out.begin(), out.end(), root) == out.end()) out.push_back(root);
  }
  return out;
}

std::vector<fs::path> default_realtime_roots() {
  std::vector<fs::path> candidates;
  const fs::path home = user_home_dir();
  add_candidate(candidates, home);
  for (const fs::path& p : default_scan_roots()) add_candidate(candidates, p);
  // With an empty home the joined paths would be relative and would be looked up from the current
  // folder.
  if (!home.empty()) {
    for (const char* child : {"Downloads", "Desktop", "Documents", ".config/autostart", ".config/systemd/user",
                              "Library/LaunchAgents", "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup",
                              "AppData/Local/Temp"}) {
      add_candidate(candidates, home / fs::path(child).make_preferred());
    }
  }
  if (auto temp = env_value("TEMP"); temp && !temp->empty()) add_candidate(candidates, utf8_path(*temp));
  if (auto local = env_value("LOCALAPPDATA"); local && !local->empty()) {
    add_candidate(candidates, utf8_path(*local) / "Temp");
  }
  for (const char* fixed : {"/tmp", "/var/tmp", "/private/tmp", "/dev/shm", "/etc/xdg/autostart",
                            "/Library/LaunchAgents", "/Library/LaunchDaemons", "/Users/Shared"}) {
    add_candidate(candidates, fs::path(fixed));
  }
  for (const fs::path& p : extra_drive_roots()) add_candidate(candidates, p);

  std::vector<fs::path> out;
  for (const fs::path& p : candidates) {
    if (is_markable_watch_root(p)) out.push_back(p);
  }
  return out;
}

RealtimeStartPlan plan_realtime_start(const std::vector<fs::path>& roots) {
  // One marked root is enough to contain the whole start. The list is returned unfiltered here;
  // RealtimeWatcherBody::start() drops what may not be watched.
  if (std::any_of(roots.begin(), roots.end(), is_own_temporary_folder)) return {roots, false};
  RealtimeStartPlan plan{roots, true};
  // The requested roots stay in front and the defaults follow. The filter below then applies to
  // both, so a requested root can drop out too.
  for (const fs::path& p : default_realtime_roots()) {
    if (std::find(plan.roots.begin(), plan.roots.end(), p) == plan.roots.end()) plan.roots.push_back(p);
  }
  std::erase_if(plan.roots, [](const fs::path& p) { return !is_watchable_root(p); });
  return plan;
}

Result<std::unique_ptr<RealtimeWatcherHandle>> start_realtime_watcher(const std::vector<fs::path>& roots) {
  return start_realtime_watcher(roots, default_realtime_watcher_callouts());
}

Result<std::unique_ptr<RealtimeWatcherHandle>> start_realtime_watcher(const std::vector<fs::path>& roots,
                                                                     RealtimeWatcherCallouts callouts) {
  RealtimeStartPlan plan = plan_realtime_start(roots);
  RealtimeWatcherArgs args{.roots = std::move(plan.roots),
                           .full_mode = plan.full_mode,
                           .stop = std::make_shared<RealtimeStopFlag>(false),
                           .state = std::make_shared<SharedRealtimeState>(),
                           .dropped = std::make_shared<DroppedEventCounter>(0)};
  // These copies have to be taken before `args` is moved into the thread, since the handle needs
  // the same three objects.
  auto stop = args.stop;
  auto state = args.state;
  auto dropped = args.dropped;
  // Shared because the report callback is a std::function, which needs a copyable callable, and a
  // promise cannot be copied.
  auto report = std::make_shared<std::promise<std::string>>();
  std::future<std::string> reported = report->get_future();
  std::thread thread;
  try {
    thread = std::thread([args = std::move(args), report, callouts = std::move(callouts)]() mutable {
      run_realtime_watcher(
          std::move(args), [report](std::string text) { report->set_value(std::move(text)); }, std::move(callouts));
    });
  } catch (const std::system_error& e) {
    return err(std::string("Realtime watcher could not start: ") + e.what());
  }
  auto handle = std::make_unique<RealtimeWatcherHandle>(state, stop, dropped, std::move(thread));
  // After a timeout the stop also joins the thread, so the error goes back once the body has
  // ended, which can be later than the 3 s.
  if (reported.wait_for(kRealtimeStartWait) != std::future_status::ready) {
    handle->stop();
    return err(kRealtimeStartTimedOut);
  }
  std::string text = reported.get();
  if (!text.empty()) {
    handle->stop();
    return err(std::move(text));
  }
  return handle;
}

fs::path realtime_protection_choice_file() { return paths::realtime_choice_file(); }

Status write_realtime_choice(bool enabled) {
  const fs::path file = realtime_protection_choice_file();
  if (auto ec = platform::create_directories(file.parent_path())) return err(ec.message());
  return atomic_write(file, json::encode_pretty(RealtimeChoiceRecord{enabled}));
}

}  // namespace velk

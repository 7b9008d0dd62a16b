#include "protection/resident/resident_bootstrap.h"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include <velk/platform/process_identity.h>
#include <velk/platform/process_launcher.h>

#include "protection/resident/resident.h"
#include "support/env.h"
#include "support/files.h"
#include "support/paths.h"
#include "velk/base/json/parse.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/thread_name.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxPrefsBytes = 64 * 1024;

std::atomic<WindowSessionLoop>& window_session_loop() {
  static std::atomic<WindowSessionLoop> loop{nullptr};
  return loop;
}

void start_window_session_once() {
  static std::atomic<bool> started{false};
  const WindowSessionLoop loop = window_session_loop().load();
  if (loop == nullptr || started.exchange(true)) return;
  try {
    std::thread([loop] {
      velk::platform::name_this_thread(kWindowSessionThread);
      loop();
    }).detach();
  } catch (const std::system_error&) {
    // Ignored: the flag stays set and no second attempt is made.
  }
}

}  // namespace

void set_window_session_loop(WindowSessionLoop loop) { window_session_loop().store(loop); }

fs::path resident_prefs_path() { return paths::resident_prefs_file(); }

ResidentPrefs load_resident_prefs() {
  auto text = read_regular_file_bounded(resident_prefs_path(), kMaxPrefsBytes);
  if (!text) return ResidentPrefs{};
  // The object with all three keys (others ignored, none twice) or the array
  // of three booleans; anything else gives the defaults as a whole.
  auto prefs = json::decode_text<ResidentPrefs>(*text);
  if (!prefs) return ResidentPrefs{};
  return *prefs;
}

Status write_resident_prefs(const ResidentPrefs& prefs) {
  const fs::path path = resident_prefs_path();
  if (path.has_parent_path()) {
    if (auto ec = platform::create_directories(path.parent_path())) return err("could not create " + path.parent_path().string() + ": " + ec.message());
  }
  return atomic_write_private(path, json::encode_pretty(prefs));
}

Status ensure_resident_started() {
  start_window_session_once();
  if (env_value(kResidentDisableVariable)) return {};
  const ResidentPrefs prefs = load_resident_prefs();
  if (!(prefs.disclosure_accepted && prefs.start_at_login)) return {};
  const bool already_running = resident_running();
  const fs::path exe = platform::process_identity().executable_path();
  if (exe.empty()) return err("could not resolve the program's own path");
  Result<std::string> installed = install_resident_autostart(exe);
  if (!installed) return err(installed.error());
  if (!already_running) {
    // Started and let go: the resident outlives this process, and a start
    // that fails is tried again at the next call or sign-in.
    const fs::path again = platform::process_identity().executable_path();
    if (!again.empty()) (void)platform::process_launcher().start_detached(again.string(), {"--resident"});
  }
  return {};
}

}  // namespace velk

#include "protection/resident/resident_run.h"

#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include <velk/platform/process_identity.h>
#include <velk/platform/random.h>
#include <velk/platform/thread_name.h>

#include "bridge/definition_sync/definition_sync.h"
#include "protection/realtime/realtime.h"
#include "protection/realtime/realtime_scan_core.h"
#include "protection/realtime/realtime_start.h"
#include "protection/ransomware/canaries.h"
#include "protection/realtime/minifilter_gate/minifilter_gate.h"
#include "protection/resident/helper_status.h"
#include "protection/resident/resident.h"
#include "protection/resident/resident_host_loop.h"
#include "protection/resident/resident_status.h"
#include "protection/resident/resident_counts.h"
#include "protection/resident/watch_roots.h"
#include "scanning/rules/scan_roots.h"
#include "scanning/scan_ext/background_queue.h"
#include "skarn/enigma/controller.h"
#include "skarn/noise_host/noise_host.h"
#include "support/env.h"
#include "support/files.h"
#include "support/path_within.h"
#include "support/paths.h"
#include "velk/base/hex.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/platform/folder_walk.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kMaxKeyFileBytes = 4096;

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Runs `body` on a detached thread named `name`; false when it cannot start.
template <class F>
bool start_named_thread(const char* name, F body) {
  try {
    std::thread([name, body = std::move(body)]() mutable {
      platform::name_this_thread(name);
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

fs::path override_or(std::string_view variable, fs::path fallback) {
  if (auto v = env_value(variable); v && !trim_ascii(*v).empty()) return utf8_path(*v);
  return fallback;
}

}  // namespace

std::optional<fs::path> normalise_root_entry(std::string_view entry) {
  const std::string_view trimmed = trim_ascii(entry);
  if (trimmed.empty()) return std::nullopt;
  fs::path out;
  for (const fs::path& part : utf8_path(trimmed)) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Result<std::vector<fs::path>> resident_roots_from_env() {
  std::vector<fs::path> roots;
  const std::optional<std::string> value = env_value("VELK_RESIDENT_ROOTS");
  if (!value || trim_ascii(*value).empty()) return roots;
  for (std::string_view piece : split(*value, ';')) {
    std::optional<fs::path> root = normalise_root_entry(piece);
    if (!root) continue;
    if (platform::kind(*root, platform::Links::Followed) != platform::EntryKind::Folder) return err("VELK_RESIDENT_ROOTS entry is not a directory: " + root->string());
    if (!is_safe_resident_root(*root)) return err("VELK_RESIDENT_ROOTS entry refused: " + root->string());
    if (!is_safe_to_mark(*root)) return err("VELK_RESIDENT_ROOTS entry is not safe to mark: " + root->string());
    roots.push_back(std::move(*root));
  }
  return roots;
}

std::vector<fs::path> default_resident_roots() {
  std::vector<fs::path> candidates = default_scan_roots();
  const fs::path home = paths::user_home_dir();
  for (const char* name : {"Downloads", "Desktop", "Documents"}) {
    if (!home.empty() && platform::kind(home / name, platform::Links::Followed) == platform::EntryKind::Folder) candidates.push_back(home / name);
  }
  std::vector<fs::path> out;
  std::vector<std::string> seen;
  for (const fs::path& c : candidates) {
    if (!is_safe_resident_root(c) || platform::kind(c, platform::Links::Followed) != platform::EntryKind::Folder) continue;
    const std::optional<fs::path> canonical = canonical_path(c);
    const std::string key = canonical ? canonical->string() : c.string();
    bool dup = false;
    for (const std::string& s : seen) dup = dup || s == key;
    if (dup) continue;
    seen.push_back(key);
    out.push_back(c);
  }
  return out;
}

Result<std::array<std::uint8_t, 32>> read_ipc_key(const fs::path& path) {
  Result<std::string> text = read_regular_file_bounded(path, kMaxKeyFileBytes);
  if (!text) return err("read ipc key: " + text.error());
  const std::string_view hex = trim_ascii(*text);
  if (hex.size() != 64) return err("ipc key must be 32 bytes hex (64 chars)");
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit_value(hex[2 * i]);
    const int lo = hex_digit_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return err("ipc key is not hex");
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

Result<std::array<std::uint8_t, 32>> load_or_create_ipc_key(const fs::path& path) {
  if (path.has_parent_path()) {
    if (auto ec = platform::create_directories(path.parent_path())) return err("ipc key dir: " + error_text(ec));
  }
  // Only a regular file can be the key: a link is never read through, and a
  // FIFO, socket or device would stall or feed the start-up. Such an entry is
  // set aside and a fresh key made in its place.
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (std::error_code kec = platform::entry_kind(path, kind)) return err("read ipc key: " + path.string() + ": " + kec.message());
  if (kind != platform::EntryKind::Missing && kind != platform::EntryKind::Regular) {
    if (Status aside = set_aside_unusable(path); !aside) return err("read ipc key: " + aside.error());
    kind = platform::EntryKind::Missing;
  }
  if (kind == platform::EntryKind::Missing) {
    std::array<std::uint8_t, 32> bytes{};
    if (!platform::random().fill(bytes)) return err("os rng: the random source failed");
    // An authentication key: created whole, owner-only, and never over a
    // file another process made meanwhile.
    auto staged = StagedFile::create(utf8_path(path.string() + ".new-" + std::to_string(platform::process_identity().pid())), 0600);
    if (!staged) return err("write ipc key: " + staged.error().message());
    std::error_code wrote = staged->write(to_hex(bytes));
    if (!wrote) wrote = staged->finish();
    if (!wrote) wrote = staged->place_new(path);
    if (wrote && wrote != std::errc::file_exists) return err("write ipc key: " + wrote.message());
  }
  return read_ipc_key(path);
}

Status start_resident_services(const std::vector<fs::path>& roots, const fs::path& runtime_dir,
                               bool inline_loop_wanted) {
  if (roots.empty()) return err("background protection has no folders it can watch");
  for (const fs::path& root : roots) {
    if (!is_safe_resident_root(root)) return err("resident root refused: " + root.string());
  }
  if (auto ec = platform::create_directories(runtime_dir)) return err(error_text(ec));

  reset_realtime_fallback_table();
  // A fresh record that says "starting" in place of whatever the last run
  // left: "healthy" comes only from the host loop, once the watcher has
  // armed every watch of the start.
  ResidentStatus starting = default_resident_status();
  starting.running = true;
  starting.pid = platform::process_identity().pid();
  starting.state = "starting";
  (void)write_resident_status(runtime_dir, starting);
  reset_machine_counts(runtime_dir);
  sync_status_counts(runtime_dir, 0, 0);

  Result<std::unique_ptr<RealtimeWatcherHandle>> watcher = start_realtime_watcher(roots);
  if (!watcher) return err(watcher.error());

  spawn_background_resume();

  // The file-access deny loop is Linux-only in the product: never live here.
  (void)inline_loop_wanted;

  ResidentHostContext context;
  context.runtime_dir = runtime_dir;
  context.watch_roots = roots;
  context.watcher = resident_watcher_reader(std::shared_ptr<RealtimeWatcherHandle>(std::move(*watcher)));
  context.inline_deny_loop = false;

  const std::shared_ptr<std::atomic<bool>> service_stop = context.stop;
  (void)start_named_thread(kGateHealthThread, [runtime_dir, service_stop] { write_gate_health(runtime_dir, *service_stop); });
  if (!start_named_thread(kResidentHostThread, [context] { run_resident_host_loop(context); })) {
    return err(std::make_error_code(std::errc::resource_unavailable_try_again).message());
  }

  (void)atomic_write_private(runtime_dir / kResidentPidFileName,
                             std::to_string(platform::process_identity().pid()) + "\n");
  return {};
}

Status resident_start_up() {
  // The runtime folder holds the key that admits callers and the files every
  // window believes: a folder that is a link, another user's, or open to
  // others' writes is refused before anything starts or is written there.
  const fs::path runtime_dir = resident_runtime_dir();
  if (std::string problem = platform::private_folder_problem(runtime_dir); !problem.empty()) {
    return err("resident runtime folder refused: " + problem);
  }
  // 1. The protected process DACL; going on without it when it cannot be applied.
  (void)platform::process_identity().protect_own_process(kResidentProcessSddl);
  // 2. The pre-execution gate, once per process.
  static std::once_flag gate_once;
  std::call_once(gate_once, [] { (void)start_named_thread(kPreExecGateThread, [] { run_preexec_gate(); }); });
  // 3. The canary thread, unless VELK_CANARY_DISABLE is exactly "1". Its stop
  // flag is never raised.
  static const auto canary_stop = std::make_shared<std::atomic<bool>>(false);
  if (env_value(ransomware::kCanaryDisableVariable).value_or("") != "1") {
    (void)start_named_thread(ransomware::kCanaryThread, [] { ransomware::run_ransomware_canaries(*canary_stop); });
  }
  // 4. The runtime folder, resolved and judged above.
  // 5.
  Result<std::vector<fs::path>> env_roots = resident_roots_from_env();
  if (!env_roots) return err(env_roots.error());
  // 6.
  const bool inline_wanted = env_value("VELK_RESIDENT_SKIP_INLINE_FANOTIFY").value_or("") != "1";
  // 7.
  const fs::path socket_path = override_or("VELK_FANOTIFY_SOCKET", runtime_dir / "fanotify.sock");
  const fs::path key_path = override_or("VELK_FANOTIFY_KEY", runtime_dir / "ipc.key");
  Result<std::array<std::uint8_t, 32>> key = load_or_create_ipc_key(key_path);
  if (!key) return err(key.error());
  // 8. The authenticated socket is Linux-only in the product: the thread ends at once.
  (void)start_named_thread("velk-resident-ipc", [] {});
  (void)socket_path;
  // 9.
  std::vector<fs::path> roots = env_roots->empty() ? default_resident_roots() : std::move(*env_roots);
  // 10.
  if (Status st = start_resident_services(roots, runtime_dir, inline_wanted); !st) return st;
  // 11. The decoy host, when the decoy layer is switched on; the behaviour
  // fan-out reaches its decoys once it runs.
  skarn::register_decoy_fanout();
  skarn::start_noise_host();
  // 12. The self-defence threads, when the controller settings enable them.
  (void)skarn::start_skarn_threads();
  return {};
}

bool tick_runs_definition_sync(std::uint32_t pass) { return pass % 25 == 0; }

std::string run_resident() {
  if (Status st = resident_start_up(); !st) return st.error();
  std::uint32_t pass = 0;
  for (;;) {
    if (pass < std::numeric_limits<std::uint32_t>::max()) ++pass;
    if (tick_runs_definition_sync(pass)) definition_sync_env_start();
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace velk

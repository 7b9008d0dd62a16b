#include "protection/fanotify_helper/fanotify_helper.h"

#include <charconv>
#include <optional>

#include "protection/resident/services/helper_status.h"
#include "protection/resident/resident.h"
#include "protection/resident/entry/resident_run.h"
#include "support/env.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/platform/process_identity.h"

namespace velk {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kWindowsDeadlineMs = 80;

int run(const std::vector<std::string>& args, std::ostream& err) {
  // 1. The process access rule (this machine has none; a failure is passed over).
  (void)platform::process_identity().protect_own_process(kResidentProcessSddl);
  // 2. The runtime folder.
  const fs::path runtime = resident_runtime_dir();
  // 3. The deadline is read; the Windows record always carries 80 ms.
  if (const std::optional<std::string> deadline = env_value("VELK_FANOTIFY_DEADLINE_MS")) {
    std::uint64_t ms = 0;
    (void)std::from_chars(deadline->data(), deadline->data() + deadline->size(), ms);
  }
  // 4. The roots; on Windows nothing is watched and none is reported.
  (void)resolve_helper_roots(args);
  // 5. The record, put in place whole.
  const FanotifyHelperStatus status = windows_helper_status();
  const Status written = write_fanotify_helper_status_in(runtime, status);
  // 6. The statement; a record that did not reach its place is a failure.
  err << status.statement << "\n";
  if (!written) {
    err << "velk-fanotify-helper: could not write status: " << written.error() << "\n";
    return 1;
  }
  return 0;
}

int status(std::ostream& out) {
  const FanotifyHelperStatus record = read_fanotify_helper_status_in(resident_runtime_dir());
  out << json::encode(record) << "\n";
  return record.live_deny ? 0 : 1;
}

}  // namespace

FanotifyHelperStatus windows_helper_status() {
  FanotifyHelperStatus s;
  s.platform = "windows";
  s.helper_name = kFanotifyHelperName;
  s.privileged = false;
  s.running = false;
  s.live_deny = false;
  s.fail_open = true;
  s.deadline_ms = kWindowsDeadlineMs;
  s.statement = "velk-fanotify-helper is Linux-only (process_protect platform=windows). FAN_DENY not claimed.";
  return s;
}

std::vector<fs::path> resolve_helper_roots(const std::vector<std::string>& args) {
  std::vector<fs::path> roots;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--root") roots.push_back(utf8_path(args[++i]));
  }
  if (!roots.empty()) return roots;
  if (const std::optional<std::string> listed = env_value("VELK_FANOTIFY_ROOTS")) {
    for (std::string_view piece : split(*listed, ';')) {
      if (std::optional<fs::path> root = normalise_root_entry(piece)) roots.push_back(std::move(*root));
    }
    if (!roots.empty()) return roots;
  }
  return default_resident_roots();
}

int fanotify_helper_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args.front() == "run" || args.front() == "--helper") return run(args, err);
  if (args.front() == "status") return status(out);
  err << kFanotifyHelperUsage << "\n";
  return 2;
}

}  // namespace velk

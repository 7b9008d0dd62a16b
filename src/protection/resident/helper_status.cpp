/*
 * Keeps the fanotify helper's status as a JSON file in the runtime folder. Reading gives no error
 * to the caller: a file that cannot be used becomes a placeholder record that says why.
 */
#include "protection/resident/helper_status.h"

#include <system_error>

#include "protection/resident/resident.h"
#include "support/files.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk {
namespace fs = std::filesystem;

namespace {
// Far above any helper's status; a larger file is not its status.
constexpr std::uint64_t kHelperStatusMaxBytes = 1 << 20;
}  // namespace

// A file that is missing, too large, not regular or not UTF-8 reads as "not running". Valid text
// that does not decode reads as "unreadable", so a damaged record is told apart from an absent
// helper.
FanotifyHelperStatus read_fanotify_helper_status_in(const fs::path& runtime_dir) {
  auto text = read_regular_file_bounded(runtime_dir / kFanotifyHelperStatusFile, kHelperStatusMaxBytes);
  if (!text.ok() || !is_valid_utf8(text.value())) return placeholder_helper_status(kHelperNotRunning);
  auto status = json::decode_text<FanotifyHelperStatus>(text.value());
  if (!status.ok()) return placeholder_helper_status(kHelperStatusUnreadable);
  return std::move(status).value();
}

Status write_fanotify_helper_status_in(const fs::path& runtime_dir, const FanotifyHelperStatus& status) {
  // Replacing the file atomically keeps a reader from seeing half a record. Mode 0644 lets other
  // users read it, but only the owner write.
  return atomic_write(runtime_dir / kFanotifyHelperStatusFile, json::encode(status), 0644);
}

FanotifyHelperStatus read_fanotify_helper_status() { return read_fanotify_helper_status_in(resident_runtime_dir()); }

void write_gate_health(const fs::path& folder, const std::atomic<bool>& stop) {
  if (!stop.load()) return;
  (void)platform::create_directories(folder);
  (void)atomic_write(folder / kGateHealthFile, json::encode(GateDaemonHealth{}));
}

}  // namespace velk

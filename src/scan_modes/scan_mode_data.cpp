/*
 * Deletes the saved scan-mode schedule under the local application data folder and returns a
 * one-line message about the outcome. Files are removed only by their two known names and folders
 * only when empty, so anything else stored there stays.
 */
#include "scan_modes/scan_mode_data.h"

#include <filesystem>
#include <system_error>

#include <velk/platform/file_ops.h>
#include <velk/platform/folders.h>

namespace velk {
namespace {

namespace fs = std::filesystem;

void remove_schedule_files(const fs::path& dir) {
  (void)platform::remove_file(dir / "scan-mode-schedule.json");
  (void)platform::remove_file(dir / "scan-mode-schedule.json.tmp");
}

}  // namespace

std::string remove_scan_mode_data() {
  const fs::path local = platform::folders().get(platform::KnownFolder::LocalAppData);
  if (local.empty()) return "no data folder for scan-mode data";

  remove_schedule_files(local / "OSTEL");

  const fs::path velk_dir = local / "VELK";
  const fs::path folder = velk_dir / "scan-modes";
  std::error_code ec;
  // symlink_status does not follow a link, so a link in place of the folder is left alone.
  // not_found is tested before ec because a missing folder may set ec as well.
  const fs::file_status st = fs::symlink_status(folder, ec);
  if (st.type() == fs::file_type::not_found) return "no scan-mode data at " + folder.string();
  if (ec || st.type() != fs::file_type::directory) return folder.string() + " is not a plain folder; left in place";

  remove_schedule_files(folder);
  std::string message;
  // fs::remove on a folder is rmdir: it succeeds only when the folder is empty.
  if (fs::remove(folder, ec); ec) {
    message = "could not remove " + folder.string() + ": " + ec.message();
  } else {
    message = "removed " + folder.string();
  }
  std::error_code ignored;
  fs::remove(velk_dir, ignored);  // only when nothing else lives there
  return message;
}

}  // namespace velk

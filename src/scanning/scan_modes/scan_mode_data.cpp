/*
 * Deletes the schedule file from both of its locations, then the newer folder and its parent if
 * they are empty, and reports the result as text. Failed file deletions aren't reported directly;
 * in the newer folder, a leftover file shows up as a folder that could not be removed.
 */
#include "scanning/scan_modes/scan_mode_data.h"

#include <filesystem>
#include <system_error>

#include <velk/platform/file_ops.h>

#include "scanning/scan_modes/schedule.h"
#include "velk/platform/folder_walk.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

void remove_schedule_file(const fs::path& file) {
  (void)platform::remove_file(file);
  // "scan-mode-schedule.json" gives "scan-mode-schedule.json.tmp".
  fs::path tmp = file;
  tmp.replace_extension("json.tmp");
  (void)platform::remove_file(tmp);
}

}  // namespace

std::string remove_scan_mode_data() {
  const fs::path base = scan_modes::scan_schedule_base();
  // An empty base would turn the paths below into ones relative to the working directory.
  if (base.empty()) return "no data folder for scan-mode data";

  remove_schedule_file(scan_modes::scan_schedule_file_in(base));

  const fs::path folder = scan_modes::scan_schedule_folder_in(base);
  const fs::path velk_dir = folder.parent_path();
  platform::EntryKind kind = platform::EntryKind::Missing;
  // Links are not followed, so a link in place of the folder fails the test below and its target
  // is left alone.
  std::error_code ec = platform::kind(folder, platform::Links::NotFollowed, kind);
  if (!ec && kind == platform::EntryKind::Missing) return "no scan-mode data at " + folder.string();
  if (ec || kind != platform::EntryKind::Folder) return folder.string() + " is not a plain folder; left in place";

  remove_schedule_file(folder / "scan-mode-schedule.json");
  std::string message;
  // A folder is removed only when it is empty.
  if ((ec = platform::remove_entry(folder))) {
    message = "could not remove " + folder.string() + ": " + ec.message();
  } else {
    message = "removed " + folder.string();
  }
  (void)platform::remove_entry(velk_dir);  // only when nothing else lives there
  return message;
}

}  // namespace velk

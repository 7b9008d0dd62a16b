#include "scanning/scan_modes/scan_mode_data.h"

#include <filesystem>
#include <system_error>

#include <velk/platform/file_ops.h>

#include "scanning/scan_modes/schedule.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

void remove_schedule_file(const fs::path& file) {
  (void)platform::remove_file(file);
  fs::path tmp = file;
  tmp.replace_extension("json.tmp");
  (void)platform::remove_file(tmp);
}

}  // namespace

std::string remove_scan_mode_data() {
  const fs::path base = scan_modes::scan_schedule_base();
  if (base.empty()) return "no data folder for scan-mode data";

  remove_schedule_file(scan_modes::scan_schedule_file_in(base));

  const fs::path folder = scan_modes::scan_schedule_folder_in(base);
  const fs::path velk_dir = folder.parent_path();
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(folder, ec);
  if (st.type() == fs::file_type::not_found) return "no scan-mode data at " + folder.string();
  if (ec || st.type() != fs::file_type::directory) return folder.string() + " is not a plain folder; left in place";

  remove_schedule_file(folder / "scan-mode-schedule.json");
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

/*
 * Keeps the resident's state in one JSON file in the runtime folder. Reading falls back to the
 * default record, so callers get a filled record even when the file is missing or malformed. The
 * checked read adds a look at the process table, while the count update starts from the record as
 * written and stores it again through the same writer.
 */
#include "protection/resident/resident_status.h"

#include <string_view>
#include <system_error>

#include <velk/platform/process_identity.h>
#include <velk/platform/process_table.h>

#include "support/files.h"
#include "support/programs.h"
#include "velk/platform/folder_walk.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// Far above any status the resident writes (its roots are the largest part).
constexpr std::uint64_t kMaxStatusBytes = 4 * 1024 * 1024;

std::string_view file_name_of(std::string_view path) {
  // Without a separator the whole text is the name; a path that ends in one gives an empty name.
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

ResidentStatus default_resident_status() {
  ResidentStatus s;
  s.state = "stopped";
  s.statement = std::string(kResidentStatement);
  return s;
}

ResidentStatus read_resident_status_as_written(const fs::path& runtime_dir) {
  auto text = read_regular_file_bounded(runtime_dir / kResidentStatusFileName, kMaxStatusBytes);
  if (!text) return default_resident_status();
  auto status = json::decode_text<ResidentStatus>(*text);
  if (!status) return default_resident_status();
  return std::move(*status);
}

bool is_live_resident(std::uint32_t pid) {
  if (pid == 0) return false;
  const auto entry = platform::process_table().look_up(pid);
  if (!entry) return false;
  const std::string_view image = entry->image_path ? file_name_of(*entry->image_path) : std::string_view{};
  // The process name stands in when the image path is absent or yields no file name.
  const std::string_view program = product_program_of(image.empty() ? std::string_view(entry->name) : image);
  if (program.empty() || !entry->arguments) return false;
  const std::vector<std::string>& args = *entry->arguments;
  // Starts at 1 because the first argument is by convention the program itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "resident" || args[i] == "--resident") return true;
  }
  // Only the first argument is compared here: "velk-daemon run" passes, "velk-daemon x run" does
  // not.
  return program == "velk-daemon" && (args.size() <= 1 || args[1] == "run");
}

ResidentStatus read_resident_status(const fs::path& runtime_dir) {
  ResidentStatus s = read_resident_status_as_written(runtime_dir);
  // A resident that died without rewriting its record leaves running set, and its pid may since
  // belong to another program. Only the returned copy is corrected; the file stays as it is.
  if (s.running && !is_live_resident(s.pid)) {
    s.running = false;
    s.state = "stopped";
  }
  return s;
}

Status write_resident_status(const fs::path& runtime_dir, const ResidentStatus& status) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (std::error_code ec = platform::kind(runtime_dir, platform::Links::Followed, kind);
      ec || kind != platform::EntryKind::Folder) {
    return err(runtime_dir.string() + ": " +
               (ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
  return atomic_write_private(runtime_dir / kResidentStatusFileName, json::encode(status));
}

void sync_status_counts(const fs::path& runtime_dir, std::uint64_t hit_count, std::uint64_t quarantined) {
  ResidentStatus s;
  // A link is not followed, so it counts as no record.
  if (platform::kind(runtime_dir / kResidentStatusFileName, platform::Links::NotFollowed) == platform::EntryKind::Regular) {
    s = read_resident_status_as_written(runtime_dir);
  } else {
    // No pass of the host loop has said how the watches stand: the resident
    // is still starting.
    s = default_resident_status();
    s.running = true;
    s.pid = platform::process_identity().pid();
    s.state = "starting";
  }
  // These are totals that replace the old values, not increments: passing 0 and 0 clears both.
  s.hit_count = hit_count;
  s.quarantined = quarantined;
  (void)write_resident_status(runtime_dir, s);
}

}  // namespace velk

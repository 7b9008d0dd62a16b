/*
 * Keeps the schedule in one JSON file: finds its path, loads and saves it, moves it from its
 * earlier location and tidies leftover temporary files. Loading answers a default ScheduleFile
 * when the folder is refused or the file can't be read or decoded, while saving and migrating
 * return a Status. Load and save apply the same private-folder test. The path lookup also triggers
 * the migration, so it has to come before the first load for an earlier schedule to be found.
 */
#include "scanning/scan_modes/schedule.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <system_error>

#include <velk/platform/file_ops.h>

#include "support/files.h"
#include "support/paths.h"
#include "velk/base/json/parse.h"
#include "velk/base/strings.h"
#include "velk/platform/folder_walk.h"

namespace velk::scan_modes {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "scan-mode-schedule.json";
// A schedule file is a few kilobytes; the report lines of a checkpoint can
// make it larger, but never this large.
constexpr std::uint64_t kMaxScheduleBytes = 64ull * 1024 * 1024;
constexpr std::size_t kScheduleArrayLength = 8;

std::atomic<bool>& migration_done() {
  static std::atomic<bool> done{false};
  return done;
}


// Why the folder of the schedule file at `path` is not this user's own, or
// "" when it is (the folder being the file's parent, "." for a bare name).
std::string schedule_folder_problem(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return platform::private_folder_problem(folder);
}

// replace_extension adds the dot itself, so "scan-mode-schedule.json" becomes
// "scan-mode-schedule.json.tmp".
fs::path temporary_sibling(const fs::path& p) {
  fs::path t = p;
  t.replace_extension("json.tmp");
  return t;
}

}  // namespace

std::optional<std::string> local_app_data_root() { return paths::scan_modes_local_app_data(); }

fs::path scan_schedule_file_in(const fs::path& base) { return base / "OSTEL" / kFileName; }

fs::path scan_schedule_folder_in(const fs::path& base) { return base / "VELK" / "scan-modes"; }

fs::path scan_schedule_base() { return paths::scan_modes_base(); }

fs::path scan_schedule_path() {
  const auto local = local_app_data_root();
  const fs::path base = scan_schedule_base();
  const fs::path current = scan_schedule_folder_in(base) / kFileName;
  // The flag is set before the move is tried, so a failed migration isn't repeated in this
  // process. Without a local root the flag stays unset and a later call can still migrate.
  if (local && !migration_done().exchange(true)) (void)migrate_earlier_schedule(scan_schedule_file_in(base), current);
  return current;
}

ScheduleFile scan_schedule_load(const fs::path& path) {
  if (!schedule_folder_problem(path).empty()) return {};
  auto text = read_regular_file_bounded(path, kMaxScheduleBytes);
  if (!text.ok()) return {};
  auto value = json::parse(text.value());  // refuses invalid UTF-8 and trailing data
  if (!value.ok()) return {};
  // A record written as a JSON object skips the length test and goes straight to the codec.
  const json::Value& v = value.value();
  // By position the record takes all eight values; the codec alone would let
  // the two nullable ones fall off the end.
  if (v.is_array() && v.as_array().size() != kScheduleArrayLength) return {};
  auto file = json::decode<ScheduleFile>(v);
  if (!file.ok()) return {};
  return std::move(file).value();
}

std::string scan_schedule_text(const ScheduleFile& file) { return json::encode_pretty(file); }

Status scan_schedule_save(const fs::path& path, const ScheduleFile& file) {
  if (path.has_parent_path()) (void)platform::make_private_dir(path.parent_path());  // a failure shows below
  // Tested after the folder is created, so a folder that could not be made private is refused
  // before anything is written to it.
  if (std::string problem = schedule_folder_problem(path); !problem.empty()) {
    return err("scan-mode schedule folder refused: " + problem);
  }
  return atomic_write_private(path, scan_schedule_text(file));
}

Status migrate_earlier_schedule(const fs::path& earlier, const fs::path& current) {
  (void)platform::remove_file(temporary_sibling(earlier));
  platform::EntryKind kind = platform::EntryKind::Missing;
  // An error while looking is treated like a missing file: there is nothing to move, and the
  // result is success.
  if (platform::kind(earlier, platform::Links::NotFollowed, kind) || kind == platform::EntryKind::Missing) return {};
  if (kind == platform::EntryKind::Folder || kind == platform::EntryKind::Link) {
    return err("earlier schedule is not a plain file; left in place");
  }
  // A schedule already at the current place wins; the earlier file is then deleted rather than
  // moved over it.
  if (platform::EntryKind now = platform::EntryKind::Missing;
      !platform::kind(current, platform::Links::Followed, now) && now != platform::EntryKind::Missing) {
    if (auto rec = platform::remove_file(earlier)) return err(rec.message());
    return {};
  }
  if (auto dec = platform::make_private_dir(current.parent_path())) return err(dec.message());
  // An empty error code means the rename worked. Otherwise the file is copied first and deleted
  // after, so a failed copy leaves the original in place.
  if (!platform::rename_replacing(earlier, current)) return {};
  if (auto copy_ec = platform::copy_file_replacing(earlier, current)) return err(copy_ec.message());
  if (auto remove_ec = platform::remove_file(earlier)) return err(remove_ec.message());
  return {};
}

std::vector<fs::path> scan_schedule_tidy() {
  const auto ours = [](std::string_view name) {
    const std::string prefix = std::string(kFileName) + ".";
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return false;
    // The prefix has 24 characters and this name 27, because the prefix's last dot is also the dot
    // of ".tmp". It must return here: the subtraction below would be 27 - 24 - 4 and wrap around.
    if (name.size() == prefix.size() + 3) return true;  // "<file>.tmp"
    // For "scan-mode-schedule.json.a1-b.tmp" this is 32 - 24 - 4 = 4 characters, "a1-b". A token
    // with any other character, such as a further dot, is not taken as ours.
    const std::string_view token = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
  };
  return remove_stale_files(scan_schedule_folder_in(scan_schedule_base()), ours, std::chrono::minutes(1));
}

namespace testing {
// Lets the next scan_schedule_path call try the migration again.
void reset_schedule_migration() { migration_done().store(false); }
}  // namespace testing

}  // namespace velk::scan_modes

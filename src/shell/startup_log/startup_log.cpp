/*
 * Each line is appended by opening the log afresh, and a log that has grown to the size limit is
 * renamed aside under a time-stamped name. A writer takes its path from a mutex-guarded slot and
 * resolves the default path when the slot is empty, so writing needs no earlier call to store one.
 * Rotation gets its path as an argument and touches neither the slot nor its lock. Both swallow
 * every exception, so a caller learns nothing of a failure.
 */
#include "shell/startup_log/startup_log.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>

#include "support/clock.h"
#include "support/paths.h"
#include "velk/base/paths.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

struct PathSlot {
  std::mutex lock;
  std::optional<fs::path> path;
};

PathSlot& slot() {
  // Never destroyed: lines may still be written while static objects of the
  // process are being torn down.
  static PathSlot* s = new PathSlot;
  return *s;
}

}  // namespace

std::optional<fs::path> startup_log_path() { return paths::startup_log_file(); }

void startup_log_store_path(std::optional<fs::path> path) {
  PathSlot& s = slot();
  std::lock_guard<std::mutex> guard(s.lock);
  s.path = std::move(path);
}

std::string startup_log_line(std::string_view message) {
  std::string line = "[";
  line += format_time(platform::clock().wall_now(), "%Y-%m-%dT%H:%M:%S%.3f%z", TimeZone::Local);
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void startup_log_write(std::string_view message) {
  try {
    std::optional<fs::path> path;
    {
      PathSlot& s = slot();
      std::lock_guard<std::mutex> guard(s.lock);
      // Copied so that the lock is released before any file work; a slow disk then holds up no
      // other thread that needs the path.
      path = s.path;
    }
    if (!path) path = startup_log_path();
    if (!path) return;
    std::string line = startup_log_line(message);
    platform::OpenedFile file = platform::open_for_append(*path, 0600);
    if (!file.ok()) return;
    (void)platform::write_all(file.fd.get(), line);
  } catch (...) {
    // Best-effort by contract: a line that cannot be written is dropped.
  }
}

bool is_rotated_log_name(std::string_view name, std::string_view stem) {
  constexpr std::size_t kDigits = 14;
  constexpr std::string_view kExt = ".log";
  // The exact length comes first because it keeps the indexing and substr calls below in range.
  // For the stem "startup" it is 7 + 1 + 14 + 4 = 26 characters.
  if (name.size() != stem.size() + 1 + kDigits + kExt.size()) return false;
  if (name.substr(0, stem.size()) != stem || name[stem.size()] != '-') return false;
  std::string_view digits = name.substr(stem.size() + 1, kDigits);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return name.substr(name.size() - kExt.size()) == kExt;
}

void rotate_startup_log(const fs::path& log_path) {
  try {
    const fs::path dir = log_path.parent_path();
    (void)platform::make_private_dir(dir);

    std::uintmax_t size = 0;
    if (platform::file_size(log_path, size) || size < kStartupLogRotateBytes) return;

    const std::string stem = log_path.stem().string();
    const std::string rotated =
        stem + "-" + format_time(platform::clock().wall_now(), "%Y%m%d%H%M%S", TimeZone::Local) + ".log";
    (void)platform::rename_replacing(log_path, dir / utf8_path(rotated));  // replaces a rotation of the same second

    std::vector<std::string> names;
    if (platform::list_folder(dir, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
          std::string name = e.name.string();
          if (is_rotated_log_name(name, stem) && e.kind != platform::EntryKind::Folder) names.push_back(std::move(name));
          return true;
        })) {
      return;
    }
    // The digits have a fixed width and run from year to second, so name order is age order,
    // oldest first.
    std::sort(names.begin(), names.end());
    // Adding on the left avoids an unsigned wrap when fewer than five names exist. With 8 names, i
    // takes 0, 1 and 2, and the three oldest go.
    for (std::size_t i = 0; i + kStartupLogKeepRotated < names.size(); ++i) {
      (void)platform::remove_file(dir / utf8_path(names[i]));
    }
  } catch (...) {
    // Best-effort: a rotation that fails leaves the old file to grow.
  }
}

}  // namespace velk

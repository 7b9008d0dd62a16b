/*
 * Makes uniquely named folders for the owner alone, removes them with their content when the
 * object goes, and reads a path's permission bits. The default constructor hands the system's
 * temporary folder to the other one; failing to get a folder ends the process instead of throwing.
 */
#include "velk/testing/temp_dir.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <system_error>

namespace velk::testing {

namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  // The mask below keeps 48 of these bits, which print as 12 hex digits; the closing zero makes 13
  // characters.
  const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device() ^ counter.fetch_add(1);
  char text[13];
  std::snprintf(text, sizeof text, "%012llx", static_cast<unsigned long long>(bits & 0xffffffffffffULL));
  return text;
}

fs::path system_temp_folder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) std::abort();
  return base;
}

}  // namespace

TempDir::TempDir() : TempDir(system_temp_folder()) {}

TempDir::TempDir(const fs::path& base) {
  std::error_code ec;
  // create_directory makes the folder or reports that it was already there,
  // so a name another process took is never shared.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / ("velk-test-" + random_suffix());
    if (fs::create_directory(candidate, ec)) {
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (ec) break;
      path_ = candidate;
      return;
    }
    if (ec) break;
  }
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

unsigned mode_of(const fs::path& p) {
  std::error_code ec;
  // A link is looked at itself, not followed. The failure value cannot be a real mode, since the
  // mask leaves at most 07777.
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return 0xffffffffu;
  return static_cast<unsigned>(st.permissions() & fs::perms::mask);
}

}  // namespace velk::testing

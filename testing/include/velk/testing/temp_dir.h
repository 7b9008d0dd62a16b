// A fresh folder for one test, removed with everything in it at the end.
#pragma once

#include <filesystem>

namespace velk::testing {

class TempDir {
 public:
  // A new owner-only folder with a random name below the system's temporary
  // folder, or below `base` (for a short path, "/tmp"); a test that cannot
  // have one stops the program.
  TempDir();
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The permission bits (07777) of `p` itself, a link not followed;
// 0xffffffff when there is nothing at `p`.
unsigned mode_of(const std::filesystem::path& p);

}  // namespace velk::testing

// Folders double: every known folder under one root (or chosen one by one).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <velk/platform/folders.h>

namespace velk::platform::testing {

class FakeFolders : public Folders {
 public:
  // Each known folder becomes root/<name> ("LocalAppData", "AppData",
  // "UserProfile", "Temp", "ProgramData", "UserTemp", "Downloads",
  // "Desktop"); nothing is created.
  // System locations default to the host's lists.
  explicit FakeFolders(const std::filesystem::path& root);

  void set(KnownFolder which, std::filesystem::path where);
  void set_system_locations(std::vector<std::filesystem::path> v);
  void set_system_program_folders(std::vector<std::filesystem::path> v);

  std::filesystem::path get(KnownFolder which) const override;
  std::vector<std::filesystem::path> system_locations() const override;
  std::vector<std::filesystem::path> system_program_folders() const override;

 private:
  mutable std::mutex mu_;
  std::map<KnownFolder, std::filesystem::path> folders_;
  std::vector<std::filesystem::path> system_locations_;
  std::vector<std::filesystem::path> system_program_folders_;
};

}  // namespace velk::platform::testing

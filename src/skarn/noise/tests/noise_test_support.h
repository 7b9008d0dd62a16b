// What the decoy engine's tests share: a private base folder and state
// folder in the test's own tree, and reg.exe's path as the runner sees it.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/process_runner/program_runner.h"
#include "skarn/noise/noise_engine.h"
#include "velk/testing/product_folders.h"

namespace velk::skarn::noise::testing {

inline NoiseConfig private_config() {
  namespace fs = std::filesystem;
  const fs::path base = velk::testing::product_folder_tree() / "decoy-base";
  fs::create_directories(base);
  fs::permissions(base, fs::perms::owner_all, fs::perm_options::replace);
  NoiseConfig config;
  config.base_dirs = {fs::canonical(base)};
  config.state_dir = velk::testing::product_folder_tree() / "state" / "noise";
  return config;
}

inline std::string reg_path() { return system32_dir("reg.exe"); }

// reg.exe over an in-memory HKCU\Software\LocalSyncCache: "add" stores the
// InstallId of a key, "query" prints as reg.exe prints (long hive name, a
// missing key exits 1), "delete" removes a key, or with the parent key all
// of them. Other programs cannot start.
class FakeRegExe final : public ProgramRunner {
 public:
  Result<ProgramOutput> run(std::string_view program, const std::vector<std::string>& args,
                            std::uint64_t) override {
    std::lock_guard lock(mu_);
    calls_.push_back(args);
    if (program != reg_path() || args.size() < 2) return err("failed to execute " + std::string(program));
    const std::string parent = "HKCU\\Software\\LocalSyncCache";
    const std::string& key = args[1];
    const std::string sub = key.size() > parent.size() ? key.substr(parent.size() + 1) : "";
    ProgramOutput out;
    out.success = true;
    out.code = 0;
    if (args[0] == "add") {
      keys_[sub] = args.at(7);
    } else if (args[0] == "query" && key == parent) {
      if (!parent_exists_) return failed();
      out.stdout_text = "HKEY_CURRENT_USER\\Software\\LocalSyncCache";
      for (const auto& [k, v] : keys_) out.stdout_text += "\r\n\r\nHKEY_CURRENT_USER\\Software\\LocalSyncCache\\" + k;
    } else if (args[0] == "query") {
      auto it = keys_.find(sub);
      if (it == keys_.end()) return failed();
      out.stdout_text = "HKEY_CURRENT_USER\\Software\\LocalSyncCache\\" + sub + "\r\n    InstallId    REG_SZ    " +
                        it->second;
    } else if (args[0] == "delete" && key == parent) {
      keys_.clear();
      parent_exists_ = false;
    } else if (args[0] == "delete") {
      if (keys_.erase(sub) == 0) return failed();
    }
    if (args[0] == "add") parent_exists_ = true;
    return out;
  }
  void set_value(const std::string& sub, std::string value) {
    std::lock_guard lock(mu_);
    keys_[sub] = std::move(value);
    parent_exists_ = true;
  }
  std::map<std::string, std::string> keys() const {
    std::lock_guard lock(mu_);
    return keys_;
  }
  bool parent_exists() const {
    std::lock_guard lock(mu_);
    return parent_exists_;
  }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static Result<ProgramOutput> failed() {
    ProgramOutput out;
    out.stderr_text = "ERROR: The system was unable to find the specified registry key or value.";
    out.code = 1;
    return out;
  }
  mutable std::mutex mu_;
  std::map<std::string, std::string> keys_;
  bool parent_exists_ = false;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace velk::skarn::noise::testing

// File-security double: SDDL texts and modes kept per path in memory, as a
// Windows machine would keep them; records applied texts and can fail.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <velk/platform/file_security.h>

namespace velk::platform::testing {

class FakeFileSecurity : public FileSecurity {
 public:
  struct Applied {
    std::filesystem::path path;
    std::string sddl;
    bool protect;
  };

  void set_sddl(const std::filesystem::path& p, std::string sddl) {
    std::lock_guard g(mu_);
    sddl_[p] = std::move(sddl);
  }
  // Every later call fails with this text (empty turns it off).
  void fail(std::string error) {
    std::lock_guard g(mu_);
    error_ = std::move(error);
  }
  std::vector<Applied> applied() const {
    std::lock_guard g(mu_);
    return applied_;
  }

  SecurityTextResult read_sddl(const std::filesystem::path& p, unsigned) const override {
    std::lock_guard g(mu_);
    if (!error_.empty()) return {{}, error_, 5};
    auto it = sddl_.find(p);
    if (it == sddl_.end()) return {{}, "GetNamedSecurityInfoW 2", 2};
    return {it->second, {}, 0};
  }
  SecurityStatus apply_dacl_sddl(const std::filesystem::path& p, std::string_view sddl, bool protect) override {
    std::lock_guard g(mu_);
    applied_.push_back({p, std::string(sddl), protect});
    if (!error_.empty()) return {error_, 5};
    sddl_[p] = std::string(sddl);
    return {};
  }
  ModeResult read_mode(const std::filesystem::path& p) const override {
    std::lock_guard g(mu_);
    if (!error_.empty()) return {0, error_};
    auto it = modes_.find(p);
    if (it == modes_.end()) return {0, p.string() + ": No such file or directory"};
    return {it->second, {}};
  }
  SecurityStatus set_mode(const std::filesystem::path& p, unsigned mode) override {
    std::lock_guard g(mu_);
    if (!error_.empty()) return {error_, 5};
    modes_[p] = mode;
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::filesystem::path, std::string> sddl_;
  std::map<std::filesystem::path, unsigned> modes_;
  std::vector<Applied> applied_;
  std::string error_;
};

}  // namespace velk::platform::testing

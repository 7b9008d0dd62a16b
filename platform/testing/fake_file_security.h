// File-security double: SDDL texts and modes kept per path in memory, as a
// Windows machine would keep them (form() is Descriptors unless a test sets
// it); records applied texts and can fail. Changes ask the fault seam
// (FileOpFaults) first, as the real facility does.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <velk/platform/file_ops.h>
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
  void set_form(AccessForm form) {
    std::lock_guard g(mu_);
    form_ = form;
  }
  void set_mode_of(const std::filesystem::path& p, unsigned mode) {
    std::lock_guard g(mu_);
    modes_[p] = mode;
  }
  // What new_item_mode answers for items made in `folder`.
  void set_new_item_mode(const std::filesystem::path& folder, unsigned file_mode, unsigned folder_mode) {
    std::lock_guard g(mu_);
    new_modes_[folder] = {file_mode, folder_mode};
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
    if (auto ec = injected_fault(FileOp::ModeChange, p)) return {p.string() + ": " + ec.message(), 5};
    std::lock_guard g(mu_);
    applied_.push_back({p, std::string(sddl), protect});
    if (!error_.empty()) return {error_, 5};
    // As the system's converter: a text must start with a section, and
    // carry an access-list section.
    if (sddl.size() < 2 || sddl[1] != ':' || std::string_view("OGDS").find(sddl[0]) == std::string_view::npos) {
      return {"ConvertStringSecurityDescriptorToSecurityDescriptorW 1336", 1336, SecurityStatus::Stage::Parse};
    }
    if (sddl.find("D:") == std::string_view::npos) {
      return {"the security descriptor holds no access list", 0, SecurityStatus::Stage::NoDacl};
    }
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
    if (auto ec = injected_fault(FileOp::ModeChange, p)) return {p.string() + ": " + ec.message(), 5};
    std::lock_guard g(mu_);
    if (!error_.empty()) return {error_, 5};
    modes_[p] = mode;
    return {};
  }
  AccessForm form() const override {
    std::lock_guard g(mu_);
    return form_;
  }
  ModeResult new_item_mode(const std::filesystem::path& folder, bool folder_item) const override {
    std::lock_guard g(mu_);
    if (!error_.empty()) return {0, error_};
    auto it = new_modes_.find(folder);
    if (it == new_modes_.end()) return {folder_item ? 0755u : 0644u, {}};
    return {folder_item ? it->second.second : it->second.first, {}};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::filesystem::path, std::string> sddl_;
  std::map<std::filesystem::path, unsigned> modes_;
  std::map<std::filesystem::path, std::pair<unsigned, unsigned>> new_modes_;
  std::vector<Applied> applied_;
  std::string error_;
  AccessForm form_ = AccessForm::Descriptors;
};

}  // namespace velk::platform::testing

// Data-protection double: a reversible, recognisable wrapping ("FAKEDP:" +
// the bytes reversed) so that tests can build blobs by hand, plus scripted
// failures and a call count.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>

#include <velk/platform/data_protection.h>

namespace velk::platform::testing {

class FakeDataProtection : public DataProtection {
 public:
  static constexpr std::string_view kPrefix = "FAKEDP:";

  // Every later protect / unprotect fails with this text (empty turns it off).
  void fail_protect(std::string error) {
    std::lock_guard g(mu_);
    protect_error_ = std::move(error);
  }
  void fail_unprotect(std::string error) {
    std::lock_guard g(mu_);
    unprotect_error_ = std::move(error);
  }
  // What key_file() answers (none until set).
  void set_key_file(std::optional<std::filesystem::path> path) {
    std::lock_guard g(mu_);
    key_file_ = std::move(path);
  }
  std::optional<std::filesystem::path> key_file() const override {
    std::lock_guard g(mu_);
    return key_file_;
  }
  int calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  static std::vector<std::uint8_t> blob_of(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(kPrefix.begin(), kPrefix.end());
    out.insert(out.end(), data.rbegin(), data.rend());
    return out;
  }

  ProtectResult protect(std::span<const std::uint8_t> data, ProtectOptions) override {
    std::lock_guard g(mu_);
    ++calls_;
    if (!protect_error_.empty()) return {{}, protect_error_, 1};
    return {blob_of(data), {}, 0};
  }
  ProtectResult unprotect(std::span<const std::uint8_t> blob, ProtectOptions) override {
    std::lock_guard g(mu_);
    ++calls_;
    if (!unprotect_error_.empty()) return {{}, unprotect_error_, 1};
    if (blob.size() < kPrefix.size() || !std::equal(kPrefix.begin(), kPrefix.end(), blob.begin())) {
      return {{}, "CryptUnprotectData failed", 13};
    }
    return {std::vector<std::uint8_t>(blob.rbegin(), blob.rend() - static_cast<std::ptrdiff_t>(kPrefix.size())), {}, 0};
  }

 private:
  mutable std::mutex mu_;
  std::string protect_error_, unprotect_error_;
  int calls_ = 0;
  std::optional<std::filesystem::path> key_file_;
};

}  // namespace velk::platform::testing

// System information double: a scripted reading, and how often it was taken.
#pragma once

#include <atomic>
#include <mutex>

#include <velk/platform/system_info.h>

namespace velk::platform::testing {

class FakeSystemInfo : public SystemInfo {
 public:
  FakeSystemInfo() = default;
  explicit FakeSystemInfo(SystemSnapshot s) : reading_(std::move(s)) {}

  void set(SystemSnapshot s) {
    std::lock_guard g(mu_);
    reading_ = std::move(s);
  }

  SystemSnapshot snapshot() const override {
    ++taken;
    std::lock_guard g(mu_);
    return reading_;
  }

  mutable std::atomic<int> taken{0};

 private:
  mutable std::mutex mu_;
  SystemSnapshot reading_;
};

}  // namespace velk::platform::testing

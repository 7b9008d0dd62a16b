// System information double: a scripted reading, how often it was taken and
// the window last asked for. It never waits.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include <velk/platform/system_info.h>

namespace velk::platform::testing {

// Answers readings from one stored snapshot and a separate volume list, both guarded by mu_, so a
// test can change them while another thread reads. The two counters are atomics updated before the
// lock is taken, and they can be read without it.
class FakeSystemInfo : public SystemInfo {
 public:
  FakeSystemInfo() = default;
  explicit FakeSystemInfo(SystemSnapshot s) : reading_(std::move(s)) {}

  void set(SystemSnapshot s) {
    std::lock_guard g(mu_);
    reading_ = std::move(s);
  }

  SystemSnapshot snapshot_over(std::chrono::milliseconds window) const override {
    ++taken;
    last_window = window.count();
    std::lock_guard g(mu_);
    return reading_;
  }

  // Comes from the same scripted snapshot but leaves taken and last_window alone.
  std::uint64_t uptime_ms() const override {
    std::lock_guard g(mu_);
    return reading_.uptime_ms;
  }

  void set_volumes(std::vector<StorageVolume> v) {
    std::lock_guard g(mu_);
    volumes_ = std::move(v);
  }

  std::vector<StorageVolume> storage_volumes() const override {
    std::lock_guard g(mu_);
    return volumes_;
  }

  mutable std::atomic<int> taken{0};
  // Stays -1 until the first request, so a window of 0 ms can be told from none.
  mutable std::atomic<long long> last_window{-1};

 private:
  mutable std::mutex mu_;
  SystemSnapshot reading_;
  std::vector<StorageVolume> volumes_;
};

}  // namespace velk::platform::testing

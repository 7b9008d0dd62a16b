// System activity double: chosen answers, and a record of priority changes.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <velk/platform/system_activity.h>

namespace velk::platform::testing {

class FakeSystemActivity : public SystemActivity {
 public:
  std::optional<InputTicks> input;  // unknown unless set
  unsigned processors = 1;
  std::vector<std::filesystem::path> roots;
  std::vector<PresentDrive> drives;
  std::vector<std::filesystem::path> mounts;  // mounted_roots()
  std::optional<std::uint8_t> acLine;  // a failed call unless set
  std::atomic<int> processLowered{0};
  std::atomic<int> threadsLowered{0};

  // The user idle (last input 10 minutes ago) or active (just now).
  void set_idle(bool idle) { input = InputTicks{idle ? 1'000u : 600'000u, 601'000u}; }

  std::optional<InputTicks> last_input() const override { return input; }
  unsigned processor_count() const override { return processors; }
  bool lower_process_priority() override {
    ++processLowered;
    return true;
  }
  bool lower_thread_priority() override {
    ++threadsLowered;
    return true;
  }
  std::vector<std::filesystem::path> drive_roots() const override { return roots; }
  std::vector<PresentDrive> present_drives() const override {
    std::lock_guard g(mu);
    return drives;
  }
  void set_drives(std::vector<PresentDrive> d) {
    std::lock_guard g(mu);
    drives = std::move(d);
  }
  std::optional<std::uint8_t> ac_line_status() const override { return acLine; }
  std::vector<std::filesystem::path> mounted_roots() const override {
    std::lock_guard g(mu);
    return mounts;
  }
  void set_mounts(std::vector<std::filesystem::path> m) {
    std::lock_guard g(mu);
    mounts = std::move(m);
  }

  mutable std::mutex mu;
};

}  // namespace velk::platform::testing

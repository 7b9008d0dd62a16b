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
  std::vector<std::filesystem::path> images;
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
  std::vector<std::filesystem::path> process_images() const override { return images; }
};

}  // namespace velk::platform::testing

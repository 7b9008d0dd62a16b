// Process-launcher double: a chosen Windows folder, and every run answered
// with the chosen outcome (by default a start failure), each request kept.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velk/platform/process_launcher.h>

namespace velk::platform::testing {

class FakeProcessLauncher : public ProcessLauncher {
 public:
  explicit FakeProcessLauncher(std::string windows_directory = "C:\\Windows")
      : windows_directory_(std::move(windows_directory)) {
    outcome_.start_error = "The system cannot find the file specified. (os error 2)";
  }

  void set_windows_directory(std::string dir) {
    std::lock_guard lock(mu_);
    windows_directory_ = std::move(dir);
  }
  void set_outcome(LaunchOutcome outcome) {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
  }
  // Outcomes for the next runs, front first; once they are used up, runs
  // answer the outcome set with set_outcome.
  void queue_outcome(LaunchOutcome outcome) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(outcome));
  }
  // Every request, with the environment changes it carried.
  std::vector<LaunchRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  LaunchOutcome run(const LaunchRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (!queued_.empty()) {
      LaunchOutcome next = std::move(queued_.front());
      queued_.pop_front();
      return next;
    }
    return outcome_;
  }
  std::optional<std::string> start_detached(const std::string& program, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    requests_.push_back(LaunchRequest{program, args, 0, std::nullopt});
    return outcome_.start_error;
  }
  std::string windows_directory() const override {
    std::lock_guard lock(mu_);
    return windows_directory_;
  }

 private:
  mutable std::mutex mu_;
  std::string windows_directory_;
  LaunchOutcome outcome_;
  std::deque<LaunchOutcome> queued_;
  std::vector<LaunchRequest> requests_;
};

}  // namespace velk::platform::testing

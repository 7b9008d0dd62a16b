// Process-table double: the ids a test says are running, and every id asked
// about.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include <velk/platform/process_table.h>

namespace velk::platform::testing {

class FakeProcessTable : public ProcessTable {
 public:
  void set_running(std::uint32_t pid, bool running) {
    std::lock_guard g(mu_);
    if (running) {
      running_.insert(pid);
    } else {
      running_.erase(pid);
    }
  }
  std::vector<std::uint32_t> asked() const {
    std::lock_guard g(mu_);
    return asked_;
  }

  bool is_running(std::uint32_t pid) const override {
    std::lock_guard g(mu_);
    asked_.push_back(pid);
    return pid != 0 && running_.count(pid) != 0;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::uint32_t> running_;
  mutable std::vector<std::uint32_t> asked_;
};

}  // namespace velk::platform::testing

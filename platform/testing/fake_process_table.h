// Process-table double: the ids a test says are running, the entries a test
// scripts, and every id asked about. An id with an entry counts as running.
#pragma once

#include <cstdint>
#include <map>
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
      entries_.erase(pid);
    }
  }
  // Adds or replaces one process (its id is entry.pid).
  void put(ProcessEntry entry) {
    std::lock_guard g(mu_);
    entries_[entry.pid] = std::move(entry);
  }
  void remove(std::uint32_t pid) { set_running(pid, false); }
  std::vector<std::uint32_t> asked() const {
    std::lock_guard g(mu_);
    return asked_;
  }

  bool is_running(std::uint32_t pid) const override {
    std::lock_guard g(mu_);
    asked_.push_back(pid);
    return pid != 0 && (running_.count(pid) != 0 || entries_.count(pid) != 0);
  }
  std::optional<ProcessEntry> look_up(std::uint32_t pid) const override {
    std::lock_guard g(mu_);
    asked_.push_back(pid);
    const auto it = entries_.find(pid);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<ProcessEntry> snapshot() const override {
    std::lock_guard g(mu_);
    std::vector<ProcessEntry> out;
    for (const auto& [pid, e] : entries_) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::uint32_t> running_;
  std::map<std::uint32_t, ProcessEntry> entries_;
  mutable std::vector<std::uint32_t> asked_;
};

}  // namespace velk::platform::testing

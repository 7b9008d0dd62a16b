// The in-memory session log of the window application: one instance, made
// empty at start-up and registered as managed state, shared by the
// session-log commands. Every access takes its lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velk {

struct SessionLogEntry {
  std::string module;
  std::string kind;  // read, action, irreversible, finding
  std::string summary;
  std::string command;
  std::string result;
  std::string undo_hint;
  std::string timestamp;
};

class SessionLog {
 public:
  void append(SessionLogEntry entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<SessionLogEntry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<SessionLogEntry> entries_;
};

}  // namespace velk

// Process-table double: the ids a test says are running, the entries a test
// scripts, and every id asked about. An id with an entry counts as running.
// Start times are Unix seconds already. A hold's terminate removes the
// process and answers exit 0, unless a test scripted another outcome; the
// order of holds, look-ups and kills is kept as "hold N", "look_up N",
// "terminate N". A hold's suspend, resume and kill are recorded as
// "suspend N", "resume N", "kill N"; they touch no real process. Children
// come from the entries' parent ids.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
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
    events_.push_back("look_up " + std::to_string(pid));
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

  // What terminating `pid` answers; `stays` keeps the process running.
  void script_terminate(std::uint32_t pid, LaunchOutcome outcome, bool stays) {
    std::lock_guard g(mu_);
    scripted_[pid] = Scripted{std::move(outcome), stays};
  }
  std::vector<std::uint32_t> terminated() const {
    std::lock_guard g(mu_);
    return terminated_;
  }
  std::vector<std::string> events() const {
    std::lock_guard g(mu_);
    return events_;
  }

  // Makes suspend, resume or kill ("suspend", "resume", "kill") of pid
  // answer this refusal text. Without one, a signal to a process with no
  // entry answers "No such process (os error 3)"; a kill removes the entry.
  void script_refusal(std::uint32_t pid, const std::string& op, std::string text) {
    std::lock_guard g(mu_);
    refusals_[{pid, op}] = std::move(text);
  }
  std::set<std::uint32_t> suspended() const {
    std::lock_guard g(mu_);
    return suspended_;
  }

  std::unique_ptr<HeldProcess> hold(std::uint32_t pid) const override {
    std::lock_guard g(mu_);
    events_.push_back("hold " + std::to_string(pid));
    return std::make_unique<Held>(const_cast<FakeProcessTable*>(this), pid);
  }
  std::optional<std::int64_t> start_time_unix_seconds(std::uint64_t start_time) const override {
    return static_cast<std::int64_t>(start_time);
  }

 private:
  struct Scripted {
    LaunchOutcome outcome;
    bool stays = false;
  };
  class Held final : public HeldProcess {
   public:
    Held(FakeProcessTable* table, std::uint32_t pid) : table_(table), pid_(pid) {}
    LaunchOutcome terminate() override { return table_->terminate_now(pid_); }
    std::optional<ProcessEntry> look_up() const override { return table_->held_entry(pid_); }
    bool ended() const override { return !table_->held_entry(pid_).has_value(); }
    std::optional<std::string> suspend() override { return table_->signal_now(pid_, "suspend"); }
    std::optional<std::string> resume() override { return table_->signal_now(pid_, "resume"); }
    std::optional<std::string> kill() override { return table_->signal_now(pid_, "kill"); }

   private:
    FakeProcessTable* table_;
    std::uint32_t pid_;
  };
  LaunchOutcome terminate_now(std::uint32_t pid) {
    std::lock_guard g(mu_);
    events_.push_back("terminate " + std::to_string(pid));
    terminated_.push_back(pid);
    LaunchOutcome out;
    out.exit_code = 0;
    bool stays = false;
    if (auto it = scripted_.find(pid); it != scripted_.end()) {
      out = it->second.outcome;
      stays = it->second.stays;
    }
    if (!stays) {
      running_.erase(pid);
      entries_.erase(pid);
    }
    return out;
  }

  std::optional<ProcessEntry> held_entry(std::uint32_t pid) const {
    std::lock_guard g(mu_);
    const auto it = entries_.find(pid);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> signal_now(std::uint32_t pid, const std::string& op) {
    std::lock_guard g(mu_);
    events_.push_back(op + " " + std::to_string(pid));
    if (auto it = refusals_.find({pid, op}); it != refusals_.end()) return it->second;
    if (entries_.count(pid) == 0) return std::string("No such process (os error 3)");
    if (op == "suspend") suspended_.insert(pid);
    if (op == "resume") suspended_.erase(pid);
    if (op == "kill") {
      suspended_.erase(pid);
      running_.erase(pid);
      entries_.erase(pid);
    }
    return std::nullopt;
  }

  mutable std::mutex mu_;
  std::map<std::pair<std::uint32_t, std::string>, std::string> refusals_;
  std::set<std::uint32_t> suspended_;
  std::set<std::uint32_t> running_;
  std::map<std::uint32_t, ProcessEntry> entries_;
  mutable std::vector<std::uint32_t> asked_;
  mutable std::vector<std::string> events_;
  std::map<std::uint32_t, Scripted> scripted_;
  std::vector<std::uint32_t> terminated_;
};

}  // namespace velk::platform::testing

// In-memory named objects for tests: one namespace per instance, the same
// semantics as the host (mutex "already exists", auto-/manual-reset events
// that exist while a creating handle lives). Failures can be scripted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "velk/platform/named_objects.h"

namespace velk::platform::testing {

// Keeps named mutexes and events in maps of weak pointers, so the handles given out, not the maps,
// keep an object alive. Event handles of one name share a core holding the signal and the number
// of creating handles. Events log through a raw pointer to this object, so it must outlive them.
class FakeNamedObjects final : public NamedObjects {
 public:
  // Names whose creation fails (mutex or event), and events whose set fails.
  std::set<std::string> fail_create;
  std::set<std::string> fail_set;

  NamedMutexResult create_mutex(std::string_view name) override {
    std::lock_guard lock(m_);
    std::string key(name);
    log_.push_back("create_mutex " + key);
    if (fail_create.count(key)) return {nullptr, "scripted failure", false};
    auto& holder = mutexes_[key];
    // This handle carries no token, so the name stays taken only as long as the first handle
    // lives.
    if (auto alive = holder.lock()) return {std::make_unique<Handle>(nullptr), {}, true};
    auto token = std::make_shared<int>(0);
    holder = token;
    return {std::make_unique<Handle>(token), {}, false};
  }

  NamedEventResult create_event(std::string_view name, EventReset reset) override {
    std::lock_guard lock(m_);
    std::string key(name);
    log_.push_back("create_event " + key);
    if (fail_create.count(key)) return {nullptr, "scripted failure"};
    auto& slot = events_[key];
    std::shared_ptr<Core> core = slot.lock();
    // A live core keeps the signal state and reset kind it already has; `reset` counts only when a
    // new core is made.
    if (!core) {
      core = std::make_shared<Core>(reset);
      slot = core;
    }
    // The constructor locks the core while m_ is held, so no code may take m_ while holding a
    // core's mutex, or the two could deadlock.
    return {std::make_unique<Event>(core, this, key, true), {}};
  }

  NamedEventResult open_event(std::string_view name) override {
    std::lock_guard lock(m_);
    std::string key(name);
    log_.push_back("open_event " + key);
    auto it = events_.find(key);
    std::shared_ptr<Core> core = it == events_.end() ? nullptr : it->second.lock();
    // Opened handles keep the core alive but do not count as creators, so the event cannot be
    // found once its last creating handle is gone.
    if (!core || core->creators == 0) return {nullptr, "not found"};
    return {std::make_unique<Event>(core, this, key, false), {}};
  }

  // Every call, in order ("create_mutex NAME", "set NAME", "wait NAME" ...).
  std::vector<std::string> calls() const {
    std::lock_guard lock(m_);
    return log_;
  }

 private:
  struct Handle final : NamedMutexHandle {
    explicit Handle(std::shared_ptr<int> t) : token(std::move(t)) {}
    std::shared_ptr<int> token;
  };
  struct Core {
    explicit Core(EventReset k) : kind(k) {}
    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;
    int creators = 0;
    EventReset kind;
  };
  struct Event final : NamedEvent {
    Event(std::shared_ptr<Core> c, FakeNamedObjects* o, std::string n, bool creator)
        : core(std::move(c)), owner(o), name(std::move(n)), is_creator(creator) {
      if (is_creator) {
        std::lock_guard lock(core->m);
        ++core->creators;
      }
    }
    ~Event() override {
      if (is_creator) {
        std::lock_guard lock(core->m);
        --core->creators;
        // Wakes waiters so that they notice when the last creator has left, instead of blocking
        // forever.
        core->cv.notify_all();
      }
    }
    NamedStatus set() override {
      owner->record("set " + name);
      // A scripted failure is still logged and leaves the signal unchanged.
      if (owner->fails_set(name)) return err("scripted failure");
      std::lock_guard lock(core->m);
      core->signalled = true;
      core->cv.notify_all();
      return {};
    }
    NamedStatus reset() override {
      owner->record("reset " + name);
      std::lock_guard lock(core->m);
      core->signalled = false;
      return {};
    }
    WaitOutcome wait(std::optional<std::chrono::milliseconds> timeout) override {
      // Logged before blocking, so a test can tell from calls() that a thread has got as far as
      // its wait.
      owner->record("wait " + name);
      std::unique_lock lock(core->m);
      auto ready = [&] { return core->signalled || core->creators == 0; };
      if (timeout) {
        if (!core->cv.wait_for(lock, *timeout, ready)) return WaitOutcome::TimedOut;
      } else {
        core->cv.wait(lock, ready);
      }
      // A signal set before the last creator left still counts; Failed means woken by that
      // departure alone.
      if (!core->signalled) return WaitOutcome::Failed;
      // Cleared under the lock, so one set() releases one waiter: the others wake, find no signal
      // and wait on. A manual event stays signalled until reset().
      if (core->kind == EventReset::Automatic) core->signalled = false;
      return WaitOutcome::Signalled;
    }
    std::shared_ptr<Core> core;
    FakeNamedObjects* owner;
    std::string name;
    bool is_creator;
  };

  void record(std::string line) {
    std::lock_guard lock(m_);
    log_.push_back(std::move(line));
  }
  bool fails_set(const std::string& name) {
    // Takes m_ itself, as record() does, so set() calls both before locking the core.
    std::lock_guard lock(m_);
    return fail_set.count(name) != 0;
  }

  mutable std::mutex m_;
  std::map<std::string, std::weak_ptr<int>> mutexes_;
  std::map<std::string, std::weak_ptr<Core>> events_;
  std::vector<std::string> log_;
};

}  // namespace velk::platform::testing

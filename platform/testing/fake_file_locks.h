// In-memory file locks for tests: one lock per path (as given), held until
// its handle ends, with the host's semantics (Try answers busy, Wait blocks
// until the holder lets go). No file is opened, so a handle's fd() is -1.
// Busy answers and failures can be scripted.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "velk/platform/file_lock.h"

namespace velk::platform::testing {

class FakeFileLocks final : public FileLocks {
 public:
  // Answers busy this many more times for the path, as if another process
  // held it, before the path behaves normally again.
  void busy_for(const std::filesystem::path& path, int answers) {
    std::lock_guard lock(m_);
    scripted_busy_[path.string()] = answers;
  }
  // Fails every acquire of the path with `error`.
  void fail(const std::filesystem::path& path, std::error_code error) {
    std::lock_guard lock(m_);
    failures_[path.string()] = error;
  }

  FileLockResult lock_exclusive(const std::filesystem::path& path, LockWait wait) override {
    std::unique_lock lock(m_);
    const std::string key = path.string();
    calls_.push_back((wait == LockWait::Try ? "try " : "wait ") + key);
    FileLockResult out;
    if (auto f = failures_.find(key); f != failures_.end()) {
      out.error = f->second;
      return out;
    }
    if (auto b = scripted_busy_.find(key); b != scripted_busy_.end() && b->second > 0) {
      --b->second;
      out.busy = true;
      return out;
    }
    if (wait == LockWait::Try && held_.count(key) != 0) {
      out.busy = true;
      return out;
    }
    cv_.wait(lock, [&] { return held_.count(key) == 0; });
    held_.insert(key);
    out.lock = std::make_unique<Handle>(this, key);
    return out;
  }

  bool held(const std::filesystem::path& path) const {
    std::lock_guard lock(m_);
    return held_.count(path.string()) != 0;
  }
  // Every call, in order ("try PATH", "wait PATH").
  std::vector<std::string> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  struct Handle final : HeldFileLock {
    Handle(FakeFileLocks* o, std::string k) : owner(o), key(std::move(k)) {}
    ~Handle() override {
      {
        std::lock_guard lock(owner->m_);
        owner->held_.erase(key);
      }
      owner->cv_.notify_all();
    }
    int fd() const override { return -1; }
    FakeFileLocks* owner;
    std::string key;
  };

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::map<std::string, int> scripted_busy_;
  std::map<std::string, std::error_code> failures_;
  std::vector<std::string> calls_;
};

}  // namespace velk::platform::testing

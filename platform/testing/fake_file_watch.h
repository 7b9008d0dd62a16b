// File-watch double: records what is watched and delivers scripted events
// and event errors to every running watcher, on the caller's thread.
// `createError` makes create() fail; `refuse` makes watch() of a folder fail
// with the given text.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <velk/platform/file_watch.h>

namespace velk::platform::testing {

class FakeFileWatch : public FileWatch {
 public:
  std::optional<std::string> createError;

  void refuse(const std::filesystem::path& folder, std::string error) {
    std::lock_guard g(s_->mu);
    s_->refused[folder] = std::move(error);
  }
  // Every successful watch() of every watcher, in order: folder and the
  // recursive flag.
  std::vector<std::pair<std::filesystem::path, bool>> watched() const {
    std::lock_guard g(s_->mu);
    return s_->watched;
  }
  // Every watch() asked for, failed ones included.
  std::vector<std::filesystem::path> attempts() const {
    std::lock_guard g(s_->mu);
    return s_->attempts;
  }
  int running() const {
    std::lock_guard g(s_->mu);
    return static_cast<int>(s_->handlers.size());
  }

  void emit(FileChange kind, std::vector<std::filesystem::path> paths, RenameSide side = RenameSide::Both) {
    deliver(FileWatchItem{FileChangeEvent{kind, std::move(paths), side}, {}});
  }
  void emit_error(std::string text) { deliver(FileWatchItem{{}, std::move(text)}); }
  void deliver(const FileWatchItem& item) {
    std::vector<std::shared_ptr<FileWatchHandler>> hs;
    {
      std::lock_guard g(s_->mu);
      for (auto& [id, h] : s_->handlers) hs.push_back(h);
    }
    for (auto& h : hs) (*h)(item);
  }

  Result<std::unique_ptr<FileWatcher>> create(FileWatchHandler handler) override {
    if (createError) return err(*createError);
    std::lock_guard g(s_->mu);
    const int id = s_->next++;
    s_->handlers[id] = std::make_shared<FileWatchHandler>(std::move(handler));
    return std::unique_ptr<FileWatcher>(new Watcher(s_, id));
  }

 private:
  struct Shared {
    mutable std::mutex mu;
    int next = 0;
    std::map<int, std::shared_ptr<FileWatchHandler>> handlers;
    std::map<std::filesystem::path, std::string> refused;
    std::vector<std::pair<std::filesystem::path, bool>> watched;
    std::vector<std::filesystem::path> attempts;
  };
  class Watcher : public FileWatcher {
   public:
    Watcher(std::shared_ptr<Shared> s, int id) : s_(std::move(s)), id_(id) {}
    ~Watcher() override { stop(); }
    Status watch(const std::filesystem::path& folder, bool recursive) override {
      std::lock_guard g(s_->mu);
      s_->attempts.push_back(folder);
      if (auto it = s_->refused.find(folder); it != s_->refused.end()) return err(it->second);
      s_->watched.emplace_back(folder, recursive);
      return {};
    }
    void stop() override {
      std::lock_guard g(s_->mu);
      s_->handlers.erase(id_);
    }

   private:
    std::shared_ptr<Shared> s_;
    int id_;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace velk::platform::testing

// File-access events double: a scripted source. `openError` makes open()
// fail (as where fanotify_init is refused); otherwise the stream hands out
// the queued events, at most the asked number a call, and fails once
// `failNext` is set. `opened` holds the folders of the last open().
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <velk/platform/file_access_events.h>

namespace velk::platform::testing {

class FakeFileAccessEvents : public FileAccessEvents {
 public:
  std::optional<std::string> openError;
  std::vector<std::filesystem::path> opened;

  void queue(const std::filesystem::path& path, std::uint32_t pid, bool wrote = false) {
    std::lock_guard g(s_->mu);
    s_->events.push_back(FileAccessEvent{path, pid, wrote});
  }
  void fail_next(std::string why) {
    std::lock_guard g(s_->mu);
    s_->failure = std::move(why);
  }

  Result<std::unique_ptr<FileAccessStream>> open(const std::vector<std::filesystem::path>& folders) override {
    if (openError) return err(*openError);
    opened = folders;
    return std::unique_ptr<FileAccessStream>(std::make_unique<Stream>(s_));
  }

 private:
  struct Shared {
    std::mutex mu;
    std::deque<FileAccessEvent> events;
    std::optional<std::string> failure;
  };
  class Stream final : public FileAccessStream {
   public:
    explicit Stream(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Result<std::vector<FileAccessEvent>> pending(std::size_t max) override {
      std::lock_guard g(s_->mu);
      if (s_->failure) return err(*s_->failure);
      std::vector<FileAccessEvent> out;
      while (!s_->events.empty() && out.size() < max) {
        out.push_back(std::move(s_->events.front()));
        s_->events.pop_front();
      }
      return out;
    }

   private:
    std::shared_ptr<Shared> s_;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace velk::platform::testing

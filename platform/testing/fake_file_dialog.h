// File dialog double: answers each request with the next scripted answer,
// or `answer` when none is left, and records every request.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include <velk/platform/file_dialog.h>

namespace velk::platform::testing {

class FakeFileDialog : public FileDialog {
 public:
  FileDialogAnswer answer{.outcome = FileDialogOutcome::Unavailable, .text = "no chooser in this test"};
  // Queues answers for the next requests, in order.
  void script(FileDialogAnswer next) {
    std::lock_guard g(mu_);
    script_.push_back(std::move(next));
  }
  void choose_path(std::string path) { script({.outcome = FileDialogOutcome::Chosen, .text = std::move(path)}); }
  void cancel_next() { script({.outcome = FileDialogOutcome::Cancelled, .text = ""}); }
  std::vector<FileDialogRequest> requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }
  FileDialogAnswer choose(const FileDialogRequest& request) override {
    std::lock_guard g(mu_);
    requests_.push_back(request);
    if (script_.empty()) return answer;
    FileDialogAnswer next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

 private:
  mutable std::mutex mu_;
  std::deque<FileDialogAnswer> script_;
  std::vector<FileDialogRequest> requests_;
};

}  // namespace velk::platform::testing

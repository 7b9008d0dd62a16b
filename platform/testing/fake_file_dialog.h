// File dialog double: answers each request with `answer` and records it.
#pragma once

#include <mutex>
#include <vector>

#include <velk/platform/file_dialog.h>

namespace velk::platform::testing {

class FakeFileDialog : public FileDialog {
 public:
  FileDialogAnswer answer{.outcome = FileDialogOutcome::Unavailable, .text = "no chooser in this test"};
  std::vector<FileDialogRequest> requests() const {
    std::lock_guard g(mu_);
    return requests_;
  }
  FileDialogAnswer choose(const FileDialogRequest& request) override {
    std::lock_guard g(mu_);
    requests_.push_back(request);
    return answer;
  }

 private:
  mutable std::mutex mu_;
  std::vector<FileDialogRequest> requests_;
};

}  // namespace velk::platform::testing

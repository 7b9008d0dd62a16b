// A scriptable application handle for the dispatcher's tests: windows by
// label that count what was asked of them and can be told to fail.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/app_handle.h"

namespace velk::dispatch::testing {

// Each action counts the attempt before it looks at its scripted error, so a close told to fail
// still moves closes from 0 to 1.
class FakeWindow final : public Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  Status show() override { return step(shows, show_error); }
  Status unminimize() override { return step(unminimizes, unminimize_error); }
  Status set_focus() override { return step(focuses, focus_error); }
  Status close() override { return step(closes, close_error); }

  std::atomic<int> shows{0}, unminimizes{0}, focuses{0}, closes{0};
  // Plain strings without a lock: set them before another thread can call the window.
  std::string show_error, unminimize_error, focus_error, close_error;  // empty: succeeds

 private:
  static Status step(std::atomic<int>& counter, const std::string& error) {
    ++counter;
    if (!error.empty()) return err(error);
    return {};
  }
  std::string label_;
};

class FakeApp final : public AppHandle {
 public:
  // A label added twice keeps only the newer window in the map; the older one lives on while the
  // test holds its pointer, but find_window no longer returns it.
  std::shared_ptr<FakeWindow> add_window(const std::string& label) {
    auto w = std::make_shared<FakeWindow>(label);
    std::lock_guard lock(mu_);
    windows_[label] = w;
    return w;
  }

  std::shared_ptr<Window> find_window(std::string_view label) override {
    std::lock_guard lock(mu_);
    // The map's default ordering compares std::string keys only, so the view is copied for the
    // lookup.
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }

  Status emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mu_);
    events.emplace_back(std::string(event), std::string(payload));
    return {};
  }

  // emit appends under mu_, but a reader here takes no lock, so read it once the emitting threads
  // are done.
  std::vector<std::pair<std::string, std::string>> events;

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
};

}  // namespace velk::dispatch::testing

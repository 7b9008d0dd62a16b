// A window shell for tests: no server, no browser. It records every window
// operation and emitted event, lets tests deliver invoke calls as a page
// would, and runs main-thread tasks when asked (or inside run()).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "velk/platform/window_shell.h"

namespace velk::platform::testing {

class FakeWindowShell final : public WindowShell {
 public:
  struct Emitted {
    std::string label;  // "*" for emit_all
    std::string event;
    std::string payload;  // JSON text as emitted
  };
  struct Outcome {
    bool answered = false;
    bool resolved = false;
    std::string value;  // JSON text of the answer
  };

  explicit FakeWindowShell(ShellConfig config = {}) : config_(std::move(config)) {}

  // Scripting: operations named here fail with "scripted failure"
  // ("show main", "focus main", "close splash", "is_visible main" ...).
  std::set<std::string> failing;
  // Refuse every run_on_main request.
  bool refuse_tasks = false;

  // Creates a window outside run() (tests that skip the event loop).
  void add_window(const std::string& label, bool shown) {
    std::lock_guard lock(m_);
    windows_[label] = Window{shown, false};
  }
  // The page of `label` reports its visibility as a browser page would: a
  // window counts as visible only while shown and its page is connected.
  void set_page_connected(const std::string& label, bool connected) {
    std::lock_guard lock(m_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.connected = connected;
  }

  // Delivers a call as a page would and returns its outcome so far (answers
  // given later land in the same record, see outcome()).
  // `args` is the JSON body's text.
  std::shared_ptr<Outcome> deliver(const std::string& command, std::string args = "{}",
                                   const std::string& window = "main") {
    auto outcome = std::make_shared<Outcome>();
    InvokeReply reply([this, outcome](bool resolved, std::string value) {
      std::lock_guard lock(m_);
      outcome->answered = true;
      outcome->resolved = resolved;
      outcome->value = std::move(value);
    });
    deliver_call(config_, InvokeCall{command, false, std::move(args), {}, window, reply});
    return outcome;
  }
  Outcome outcome(const std::shared_ptr<Outcome>& o) const {
    std::lock_guard lock(m_);
    return *o;
  }

  std::vector<std::string> operations() const {
    std::lock_guard lock(m_);
    return ops_;
  }
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(m_);
    return emitted_;
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(m_);
    return exit_code_;
  }
  // Runs the queued main-thread tasks on the calling thread; returns how many.
  int run_pending() {
    int n = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(m_);
        if (tasks_.empty()) return n;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      ++n;
    }
  }

  bool window_exists(std::string_view label) const override {
    std::lock_guard lock(m_);
    return windows_.count(std::string(label)) != 0;
  }
  ShellStatus show(std::string_view label) override { return op("show", label, [](Window& w) { w.shown = true; }); }
  ShellStatus hide(std::string_view label) override { return op("hide", label, [](Window& w) { w.shown = false; }); }
  ShellStatus unminimize(std::string_view label) override { return op("unminimize", label, [](Window&) {}); }
  ShellStatus focus(std::string_view label) override { return op("focus", label, [](Window&) {}); }
  ShellStatus close(std::string_view label) override {
    std::string key(label);
    ShellStatus s = op("close", label, [](Window&) {});
    if (s.ok()) {
      std::lock_guard lock(m_);
      windows_.erase(key);
    }
    return s;
  }
  std::optional<bool> is_visible(std::string_view label) const override {
    std::lock_guard lock(m_);
    std::string key(label);
    ops_.push_back("is_visible " + key);
    if (failing.count("is_visible " + key)) return std::nullopt;
    auto it = windows_.find(key);
    if (it == windows_.end()) return std::nullopt;
    return it->second.shown && it->second.connected;
  }
  ShellStatus emit(std::string_view label, std::string_view event, std::string_view payload) override {
    std::lock_guard lock(m_);
    if (!windows_.count(std::string(label))) return err("window not found");
    emitted_.push_back({std::string(label), std::string(event), std::string(payload)});
    return {};
  }
  void emit_all(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(m_);
    emitted_.push_back({"*", std::string(event), std::string(payload)});
  }
  bool run_on_main(std::function<void()> task) override {
    {
      std::lock_guard lock(m_);
      if (refuse_tasks || exit_code_) return false;
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
    return true;
  }
  void exit(int code) override {
    {
      std::lock_guard lock(m_);
      if (!exit_code_) exit_code_ = code;
    }
    cv_.notify_all();
  }
  // Creates the configured windows (pages count as connected), runs `ready`,
  // then tasks until exit.
  int run(std::function<ShellStatus(WindowShell&)> ready, std::function<void(const std::string&)> fatal) override {
    {
      std::lock_guard lock(m_);
      for (const auto& w : config_.windows)
        if (w.create_at_start) {
          windows_[w.label] = Window{w.visible, true};
          ops_.push_back("create " + w.label);
        }
    }
    if (ready) {
      ShellStatus s = ready(*this);
      if (!s.ok()) {
        std::string message = "window shell setup failed: " + s.error();
        if (fatal) {
          fatal(message);
        }
        std::lock_guard lock(m_);
        fatal_message = message;
        return -1;
      }
    }
    for (;;) {
      run_pending();
      std::unique_lock lock(m_);
      if (exit_code_) return *exit_code_;
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  std::string origin() const override { return "http://127.0.0.1:0"; }

  std::string fatal_message;

 private:
  struct Window {
    bool shown = false;
    bool connected = false;
  };
  template <class F>
  ShellStatus op(const char* name, std::string_view label, F change) {
    std::lock_guard lock(m_);
    std::string line = std::string(name) + " " + std::string(label);
    ops_.push_back(line);
    if (failing.count(line)) return err("scripted failure");
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return err("window not found");
    change(it->second);
    return {};
  }

  ShellConfig config_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, Window> windows_;
  mutable std::vector<std::string> ops_;
  std::vector<Emitted> emitted_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
};

// Hands out one FakeWindowShell per build, kept for the test to inspect.
class FakeWindowShellFactory final : public WindowShellFactory {
 public:
  std::string fail_with;  // non-empty: build fails with this text
  std::shared_ptr<FakeWindowShell> last;

  std::shared_ptr<WindowShell> build(ShellConfig config, ShellOptions, std::string& error) override {
    if (!fail_with.empty()) {
      error = fail_with;
      return nullptr;
    }
    last = std::make_shared<FakeWindowShell>(std::move(config));
    return last;
  }
};

}  // namespace velk::platform::testing

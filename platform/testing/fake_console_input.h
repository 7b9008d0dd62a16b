// Console input double: a terminal or not, and the lines typed.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <velk/platform/console_input.h>

namespace velk::platform::testing {

class FakeConsoleInput : public ConsoleInput {
 public:
  explicit FakeConsoleInput(bool terminal = true) : terminal_(terminal) {}

  void set_terminal(bool terminal) {
    std::lock_guard lock(mu_);
    terminal_ = terminal;
  }
  // A line the user types, answered by the next read (front to back); with
  // none left, reads answer end of input.
  void type_line(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

  bool stdin_is_terminal() override {
    std::lock_guard lock(mu_);
    return terminal_;
  }
  // Hidden reads take the same typed lines; without a terminal they fail
  // at once, as a redirected standard input does.
  std::optional<std::string> read_hidden_line(std::size_t max_bytes, const std::function<void()>& prompt) override {
    bool terminal = false;
    {
      std::lock_guard lock(mu_);
      ++hidden_reads_;
      terminal = terminal_;
    }
    if (prompt) prompt();
    if (!terminal) return std::nullopt;
    return read_line(max_bytes);
  }
  int hidden_reads() const {
    std::lock_guard lock(mu_);
    return hidden_reads_;
  }

  std::optional<std::string> read_line(std::size_t max_bytes) override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    if (line.size() > max_bytes) line.resize(max_bytes);
    return line;
  }

 private:
  mutable std::mutex mu_;
  bool terminal_;
  int reads_ = 0;
  int hidden_reads_ = 0;
  std::deque<std::string> lines_;
};

}  // namespace velk::platform::testing

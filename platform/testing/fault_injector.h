// Fault injector for the file calls: makes the Nth rename, copy, write,
// flush, mode change or removal fail, or runs a test's action just before it;
// it also counts the dropping of cached pages.
// Installed like every double:
//   FaultInjector faults;
//   faults.fail_nth(FileOp::Rename, 2);
//   ScopedOverride<FileOpFaults> use(faults);
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <velk/platform/file_ops.h>

namespace velk::platform::testing {

class FaultInjector : public FileOpFaults {
 public:
  static constexpr std::size_t kOps = 7;

  // The nth (1-based) operation of kind `op` from now on fails with `error`.
  void fail_nth(FileOp op, int n, std::error_code error = std::make_error_code(std::errc::io_error)) {
    add(op, n, [&](Plan& p) { p.error = error; });
  }
  // Every operation of kind `op` from the nth on fails with `error`.
  void fail_from(FileOp op, int n, std::error_code error = std::make_error_code(std::errc::io_error)) {
    add(op, n, [&](Plan& p) {
      p.error = error;
      p.repeat = true;
    });
  }
  // The first operation of kind `op` from now on that names `path` fails
  // with `error`.
  void fail_on_path(FileOp op, std::filesystem::path path,
                    std::error_code error = std::make_error_code(std::errc::io_error)) {
    add(op, 0, [&](Plan& p) {
      p.error = error;
      p.path = std::move(path);
    });
  }
  // `action` runs just before the nth operation of kind `op` (outside the
  // injector's lock, so it may use the file calls itself; they count too).
  void before_nth(FileOp op, int n, std::function<void()> action) {
    add(op, n, [&](Plan& p) { p.action = std::move(action); });
  }
  // Operations of kind `op` seen so far.
  int count(FileOp op) const {
    std::lock_guard g(mu_);
    return seen_[index(op)];
  }
  // How many planned failures have been given out.
  int failures() const {
    std::lock_guard g(mu_);
    return failures_;
  }
  // The paths of the operations of kind `op` seen so far (empty for writes
  // and file flushes, which name no path).
  std::vector<std::filesystem::path> paths(FileOp op) const {
    std::lock_guard g(mu_);
    return paths_[index(op)];
  }

  std::error_code before(FileOp op, const std::filesystem::path& path) override {
    std::error_code out;
    std::function<void()> action;
    {
      std::lock_guard g(mu_);
      const int n = ++seen_[index(op)];
      paths_[index(op)].push_back(path);
      for (Plan& p : plans_) {
        if (p.op != op) continue;
        if (p.path) {
          if (p.spent || *p.path != path) continue;
          p.spent = true;
        } else if (p.repeat ? n < p.at : n != p.at) {
          continue;
        }
        if (p.action) {
          action = std::move(p.action);
          p.action = nullptr;
        } else if (!out) {
          out = p.error;
          ++failures_;
        }
      }
    }
    if (action) action();
    return out;
  }

 private:
  struct Plan {
    FileOp op = FileOp::Rename;
    int at = 0;
    std::error_code error;
    std::function<void()> action;
    bool repeat = false;
    std::optional<std::filesystem::path> path;
    bool spent = false;
  };
  static std::size_t index(FileOp op) { return static_cast<std::size_t>(op); }
  template <class Fill>
  void add(FileOp op, int n, Fill fill) {
    std::lock_guard g(mu_);
    Plan plan;
    plan.op = op;
    plan.at = seen_[index(op)] + n;
    fill(plan);
    plans_.push_back(std::move(plan));
  }

  mutable std::mutex mu_;
  std::array<int, kOps> seen_{};
  std::array<std::vector<std::filesystem::path>, kOps> paths_;
  std::vector<Plan> plans_;
  int failures_ = 0;
};

}  // namespace velk::platform::testing

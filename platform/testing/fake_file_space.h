// Free-space double: every volume has the chosen number of bytes free, or
// the chosen error.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <velk/platform/file_ops.h>

namespace velk::platform::testing {

class FakeFileSpace : public FileSpace {
 public:
  explicit FakeFileSpace(std::uint64_t free = 0) : free_(free) {}

  void set_free(std::uint64_t bytes) { free_.store(bytes); }
  void fail_with(std::errc error) { error_.store(static_cast<int>(error)); }

  std::error_code free_bytes(const std::filesystem::path& /*folder*/, std::uint64_t& out) const override {
    if (const int e = error_.load(); e != 0) return std::make_error_code(static_cast<std::errc>(e));
    out = free_.load();
    return {};
  }

 private:
  std::atomic<std::uint64_t> free_;
  std::atomic<int> error_{0};
};

}  // namespace velk::platform::testing

// Records and small operations that every module of the scan engine shares:
// the decision for one file, owned indicators, the self-test string, digests,
// clock readings, random bytes, the engine's error value and its state lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "support/hash.h"
#include "vantrel/engine/scan_outcome.h"
#include "velk/base/result.h"

namespace velk::engine {

using velk::ScanClean;
using velk::ScanInconclusive;
using velk::ScanOutcome;
using velk::ScanPrevention;
using velk::inconclusive_outcome;

// SHA-256 hex digest (64 lower-case characters) → the owner's label.
using OwnedIndicators = std::map<std::string, std::string>;

// The 68-byte EICAR test string, unscrambled once for the whole process.
std::string_view self_test_string();

// The error value of every engine operation that can fail.
class EngineError {
 public:
  // An empty value; it lets EngineResult<void> stand for success.
  EngineError() = default;
  static EngineError io(std::error_code ec) { return EngineError(ec, {}); }
  static EngineError message(std::string text) { return EngineError({}, std::move(text)); }
  bool is_io() const { return static_cast<bool>(code_); }
  const std::error_code& code() const { return code_; }
  // The I/O error's own text, or the message unchanged.
  std::string display() const { return is_io() ? code_.message() : text_; }

 private:
  EngineError(std::error_code ec, std::string text) : code_(ec), text_(std::move(text)) {}
  std::error_code code_;
  std::string text_;
};

inline std::string engine_error_display(const EngineError& e) { return e.display(); }

template <class T>
using EngineResult = velk::Result<T, EngineError>;

Digest32 sha256_digest(std::span<const std::uint8_t> bytes);
// velk::sha256_file_hex_code (streamed, opened without waiting) with the
// failure as the engine's I/O error.
EngineResult<std::string> sha256_file_hex(const std::filesystem::path& path);

// "2024-02-29T12:05:09.007Z": UTC, milliseconds truncated; an instant before
// 1970 gives "1970-01-01T00:00:00.000Z". Unix time now: support/clock.h.
std::string utc_timestamp_now();
std::string utc_timestamp(std::chrono::system_clock::time_point t);

// Fails with "rng: " + the source's error text.
velk::Status random_bytes(std::span<std::uint8_t> out);

// A mutex-guarded value that is poisoned when a holder leaves by an
// exception; every later lock attempt then fails with "engine lock poisoned".
template <class T>
class EngineLock {
 public:
  class Guard {
   public:
    Guard(EngineLock& owner, std::unique_lock<std::mutex> lk)
        : owner_(&owner), lk_(std::move(lk)), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept = default;
    ~Guard() {
      if (owner_ != nullptr && lk_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    EngineLock* owner_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_;
  };

  template <class... A>
  explicit EngineLock(A&&... a) : value_(std::forward<A>(a)...) {}

  velk::Result<Guard, EngineError> lock() {
    std::unique_lock<std::mutex> lk(mutex_);
    if (poisoned_) return Err{EngineError::message("engine lock poisoned")};
    return Guard(*this, std::move(lk));
  }
  bool poisoned() const { return poisoned_; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

template <class T>
auto lock_engine(EngineLock<T>& state) {
  return state.lock();
}

}  // namespace velk::engine

namespace velk::engine {

// What one metadata read (links followed) says about a path.
struct FileFacts {
  bool readable = false;
  std::error_code error;
  bool regular = false;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // whole seconds since 1970, 0 before
};
FileFacts file_facts(const std::filesystem::path& path);

}  // namespace velk::engine

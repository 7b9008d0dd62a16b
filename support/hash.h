// SHA-256, HMAC-SHA256 and hash chains (hex texts of digests: velk/base/hex.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "velk/base/hex.h"
#include "velk/base/result.h"

namespace velk {

using Digest32 = std::array<std::uint8_t, 32>;

// Streaming SHA-256 (OpenSSL EVP, which uses the CPU's SHA extensions).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything given so far; the object then starts afresh.
  Digest32 finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest32 sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Hex SHA-256 of a file's content, streamed in 1 MiB chunks. The file is
// opened without waiting (platform::ReadWait::NoWait): a FIFO without a
// writer hashes as empty instead of blocking. Error text: "<path>: <reason>".
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// The same, with the failure as the system's error code, for callers that
// word it themselves.
Result<std::string, std::error_code> sha256_file_hex_code(const std::filesystem::path& path);
// Hex SHA-256 of a regular file's content, judged on the open handle: a
// folder, FIFO or device is refused unread ("<path>: not a regular file").
// Opened without waiting and read at offsets in 1 MiB chunks. Error text:
// "<path>: <reason>".
Result<std::string> sha256_regular_file_hex(const std::filesystem::path& path);
// SHA-256 of an open file from its first byte to its end, read at offsets
// in 1 MiB chunks (the file position is not used).
Result<Digest32, std::error_code> sha256_of_open_file(int fd);

Digest32 hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);

// Equal length and equal bytes, compared in time that does not depend on
// where they differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constant_time_equal(std::string_view a, std::string_view b);

// Hex SHA-256 over previous_hash + "\n" + line.
std::string chain_hash_hex(std::string_view previous_hash, std::string_view line);

// Walks a hash chain entry by entry. Each entry stores the hash of the entry
// before it (the first stores the chain's start value) and its own hash,
// chain_hash_hex(previous, payload).
class HashChain {
 public:
  enum class Check { Ok, BrokenLink, WrongHash };

  explicit HashChain(std::string start_value) : head_(std::move(start_value)) {}

  // The hash the next entry must name as its previous one.
  const std::string& head() const { return head_; }
  // Entries accepted or appended so far.
  std::size_t length() const { return length_; }

  // Hash of a new entry carrying `payload`; the chain advances to it.
  std::string append(std::string_view payload);

  // Checks one stored entry: `stored_previous` must equal head() (else
  // BrokenLink) and `stored_hash` must equal chain_hash_hex(stored_previous,
  // payload) (else WrongHash). The chain advances only on Ok.
  Check verify_next(std::string_view stored_previous, std::string_view payload, std::string_view stored_hash);

 private:
  std::string head_;
  std::size_t length_ = 0;
};

}  // namespace velk

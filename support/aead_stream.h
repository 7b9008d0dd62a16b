// ChaCha20-Poly1305 (the IETF construction) and XChaCha20-Poly1305 in bounded
// chunks. A payload sealed piece by piece is byte-identical to libsodium's
// one-shot crypto_aead_(x)chacha20poly1305_ietf with a detached tag, so files
// of any size are sealed and opened without holding them in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "velk/base/result.h"

namespace velk::aead {

enum class Cipher {
  ChaCha20Poly1305,   // 12-byte nonce
  XChaCha20Poly1305,  // 24-byte nonce
};

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kTagBytes = 16;
using Key = std::array<std::uint8_t, kKeyBytes>;
using Tag = std::array<std::uint8_t, kTagBytes>;

std::size_t nonce_bytes(Cipher cipher);

// The longest message one nonce can cover (the 32-bit block counter).
inline constexpr std::uint64_t kMaxMessageBytes = (std::uint64_t{1} << 32) * 64 - 64;

// One direction of a stream. `seal`: plaintext in, ciphertext out; `open`:
// ciphertext in, plaintext out. The tag covers the associated data and every
// ciphertext byte in order; pieces may have any size.
class Stream {
 public:
  enum class Direction { Seal, Open };

  // Fails on a nonce of the wrong length.
  static Result<Stream> start(Direction direction, Cipher cipher, std::span<const std::uint8_t, kKeyBytes> key,
                              std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> associated = {});
  ~Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Transforms `in` into `out` (same size; they may be the same bytes).
  // Fails once the message would pass kMaxMessageBytes.
  Status update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

  // Sealing: the tag of everything given.
  Tag finish_seal();
  // Opening: whether `tag` is the tag of everything given (constant time).
  bool finish_open(std::span<const std::uint8_t, kTagBytes> tag);

 private:
  struct State;
  explicit Stream(Direction direction);
  void authenticate_lengths();
  Direction direction_;
  State* state_ = nullptr;
};

// The buffer a stream's pieces pass through, which may hold plaintext: sized
// for the bytes the caller expects (at least 4 KiB, at most `most`, so that a
// small file does not pay for a large buffer) and wiped when it ends. A
// stream longer than expected still passes, a buffer at a time.
class PieceBuffer {
 public:
  PieceBuffer(std::uint64_t expected, std::size_t most);
  ~PieceBuffer();
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;

  std::span<std::uint8_t> bytes() { return bytes_; }
  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace velk::aead

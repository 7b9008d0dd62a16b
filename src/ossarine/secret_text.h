// Bytes of a secret in memory: wiped (sodium_memzero) whenever they are
// released, moved from or replaced, so no freed buffer keeps them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::ossarine {

// Overwrites every byte the buffer holds (its whole capacity) with zeros and
// empties it.
void wipe(std::string& text) noexcept;
void wipe(std::vector<std::uint8_t>& bytes) noexcept;

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string bytes) : bytes_(std::move(bytes)) {}
  SecretText(std::string_view bytes) : bytes_(bytes) {}  // NOLINT: a copy made on purpose
  ~SecretText() { wipe(bytes_); }
  SecretText(SecretText&& other) noexcept : bytes_(std::move(other.bytes_)) { wipe(other.bytes_); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe(bytes_);
      bytes_ = std::move(other.bytes_);
      wipe(other.bytes_);
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  std::string_view view() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // The bytes for code that fills the buffer itself; they stay owned here.
  std::string& buffer() { return bytes_; }

 private:
  std::string bytes_;
};

// Equal length and content, compared in constant time for equal lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace velk::ossarine

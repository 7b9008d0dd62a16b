/*
 * Wipes secret buffers through libsodium and compares secrets.
 */
#include "ossarine/secret_text.h"

#include <sodium.h>

namespace velk::ossarine {

void wipe(std::string& text) noexcept {
  // Growing to the capacity brings leftover bytes past the old end within reach of the wipe, and
  // needs no reallocation.
  text.resize(text.capacity());
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  bytes.resize(bytes.capacity());
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  bytes.clear();
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velk::ossarine

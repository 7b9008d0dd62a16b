// Protecting secrets for the current user: the Windows data-protection API
// (CryptProtectData / CryptUnprotectData in the user's scope, with no
// description, no extra entropy and no prompt).
//
// Host implementation: libsodium secretbox under a per-user 32-byte key kept
// in "<LocalAppData>/VELK/data-protection.key" (created owner-only, 0600, in
// a 0700 folder). A blob is "VELKDPB1" + 24-byte nonce + sealed data, so
// anything this user's key did not seal (another user's blob, a Windows blob,
// altered bytes) is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velk/platform/facility.h"

namespace velk::platform {

struct ProtectOptions {
  // CRYPTPROTECT_UI_FORBIDDEN: fail rather than show any prompt.
  bool ui_forbidden = false;
};

struct ProtectResult {
  std::vector<std::uint8_t> bytes;  // the blob (protect) or the data (unprotect)
  std::string error;                // empty on success
  std::uint32_t os_error = 0;       // the system's error code, 0 when it gave none
  bool ok() const { return error.empty(); }
};

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual ProtectResult protect(std::span<const std::uint8_t> data, ProtectOptions options) = 0;
  // Fails for any blob that this user's protection did not make.
  virtual ProtectResult unprotect(std::span<const std::uint8_t> blob, ProtectOptions options) = 0;
  // Where the user's key is kept, so that nothing shows or hands it out:
  // "<LocalAppData>/VELK/data-protection.key" here; none on Windows, where
  // the system keeps the key.
  virtual std::optional<std::filesystem::path> key_file() const = 0;
};

inline DataProtection& data_protection() { return current<DataProtection>(); }

}  // namespace velk::platform

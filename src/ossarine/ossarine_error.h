// The secret vault's error: what the command line prints on its FAIL lines
// (the message) and what the use audit records (the category name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "velk/base/result.h"

namespace velk::ossarine {

struct OssarineError {
  enum class Kind : std::uint8_t {
    ProviderUnavailable,
    UnsupportedScope,
    ProtectionFailed,
    UnprotectionFailed,
    InvalidArgument,
    PlaintextTooLarge,
    IntegrityFailure,
    StoragePermissionFailure,
    StoragePolicyFailure,
    StorageFailure,
    RecordNotFound,
    RecordAlreadyExists,
    EnvelopeRejected,
    EnvelopeTooLarge,
    PolicyDenied,
    AuditFailure,
    SignerFailure,
    ParentEnvironmentContaminated,
  };
  Kind kind = Kind::StorageFailure;
  // The native code of the two protection variants (already mapped, see
  // protection_code); 0 for the others.
  std::int32_t code = 0;

  std::string message() const;
  std::string_view category() const;
  bool operator==(const OssarineError&) const = default;
};

inline OssarineError make_error(OssarineError::Kind kind, std::int32_t code = 0) { return {kind, code}; }
inline Err<OssarineError> fail(OssarineError::Kind kind, std::int32_t code = 0) { return Err{make_error(kind, code)}; }

template <class T>
using OResult = Result<T, OssarineError>;
using OStatus = Result<void, OssarineError>;

// The code a protection failure carries: a Win32 error above zero as its
// HRESULT (0x80070000 | (e & 0xFFFF), read as signed), anything else as it is.
std::int32_t protection_code(std::int64_t os_error);

// A file-system failure by its kind: a missing file (only where
// `missing_is_not_found`) is RecordNotFound, denied access
// StoragePermissionFailure, everything else StorageFailure.
OssarineError storage_error(std::error_code ec, bool missing_is_not_found = true);

}  // namespace velk::ossarine

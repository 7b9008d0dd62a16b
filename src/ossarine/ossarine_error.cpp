/*
 * Turns the vault's failures into fixed wording and stable codes. The message and the category
 * come from one table indexed by the error's kind, while protection_code and storage_error map
 * system errors to the values an OssarineError carries.
 */
#include "ossarine/ossarine_error.h"

namespace velk::ossarine {

namespace {

struct Words {
  std::string_view message;
  std::string_view category;
};

// Rows follow the order of OssarineError::Kind, since the kind's number is the index. The size
// check below catches a missing row but not two swapped ones.
constexpr Words kWords[] = {
    {"ossarine provider unavailable", "ossarine_error"},
    {"ossarine scope is not supported", "unsupported_scope"},
    {"ossarine protection failed (native ", "protection_failed"},
    {"ossarine unprotection failed (native ", "unprotection_failed"},
    {"ossarine input is invalid", "ossarine_error"},
    {"ossarine plaintext exceeds the maximum permitted size", "ossarine_error"},
    {"ossarine protected material failed integrity or structure checks", "integrity_failure"},
    {"ossarine storage permission failure", "storage_permission_failure"},
    {"ossarine storage policy failure", "storage_policy_failure"},
    {"ossarine storage failure", "storage_failure"},
    {"ossarine record was not found", "record_not_found"},
    {"ossarine record already exists", "ossarine_error"},
    {"ossarine envelope was rejected", "envelope_rejected"},
    {"ossarine envelope exceeds the maximum permitted size", "ossarine_error"},
    {"ossarine request was denied", "policy_denied"},
    {"ossarine required audit record could not be written", "audit_failure"},
    {"ossarine signing helper failed", "signer_failure"},
    {"ossarine parent process environment is not clean", "parent_environment_contaminated"},
};
static_assert(std::size(kWords) == 18);

}  // namespace

std::string OssarineError::message() const {
  std::string text(kWords[static_cast<std::size_t>(kind)].message);
  if (kind == Kind::ProtectionFailed || kind == Kind::UnprotectionFailed) {
    // Closes the parenthesis left open in the table: code 5 gives "ossarine protection failed
    // (native Some(5))".
    text += "Some(" + std::to_string(code) + "))";
  }
  return text;
}

std::string_view OssarineError::category() const { return kWords[static_cast<std::size_t>(kind)].category; }

std::int32_t protection_code(std::int64_t os_error) {
  if (os_error > 0) {
    // Error 5 becomes 0x80070005, which is -2147024891 as a signed number.
    return static_cast<std::int32_t>(0x80070000u | (static_cast<std::uint32_t>(os_error) & 0xFFFFu));
  }
  // Zero and negative codes pass unchanged; those below the 32-bit range are held at its lower
  // end.
  if (os_error < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(os_error);
}

OssarineError storage_error(std::error_code ec, bool missing_is_not_found) {
  using K = OssarineError::Kind;
  // With missing_is_not_found false, a missing file falls through to StorageFailure.
  if (missing_is_not_found && ec == std::errc::no_such_file_or_directory) return make_error(K::RecordNotFound);
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return make_error(K::StoragePermissionFailure);
  }
  return make_error(K::StorageFailure);
}

}  // namespace velk::ossarine

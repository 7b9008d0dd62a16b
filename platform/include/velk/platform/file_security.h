// Who may do what with a file-system object.
//
// On Windows the access is a security descriptor, read and written as SDDL
// text (GetNamedSecurityInfoW / SetNamedSecurityInfoW on a file object,
// converted with revision 1). The permission bits are what Unix-like systems
// have; neither side pretends to have the other's:
// - Windows: read_sddl / apply_dacl_sddl work; read_mode / set_mode fail
//   with "Unix permission bits are not available on Windows";
// - this machine: read_mode / set_mode work (stat / chmod, never following a
//   final symbolic link for reading); read_sddl / apply_dacl_sddl fail with
//   "security descriptors are not available on this system". SDDL text is
//   handled as plain text above this layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "velk/platform/facility.h"

namespace velk::platform {

// Which sections of the descriptor to read (a bit set).
enum SecurityParts : unsigned {
  kSecurityOwner = 1,
  kSecurityGroup = 2,
  kSecurityDacl = 4,
};

struct SecurityTextResult {
  std::string sddl;
  std::string error;           // empty on success
  std::uint32_t os_error = 0;  // the system's error code, 0 when it gave none
  bool ok() const { return error.empty(); }
};

struct SecurityStatus {
  std::string error;
  std::uint32_t os_error = 0;
  // Where setting an access list failed: the text did not convert into a
  // descriptor, the descriptor held no access list, or the system refused it.
  enum class Stage : std::uint8_t { Apply, Parse, NoDacl } stage = Stage::Apply;
  bool ok() const { return error.empty(); }
};

// Which of the two forms of access this system keeps.
enum class AccessForm {
  Descriptors,  // security descriptors (Windows)
  ModeBits,     // Unix permission bits
};

struct ModeResult {
  unsigned mode = 0;  // permission bits (07777)
  std::string error;
  bool ok() const { return error.empty(); }
};

// The numeric owner and group of a file, where the system keeps them as
// numbers.
struct OwnerResult {
  std::uint32_t user = 0;
  std::uint32_t group = 0;
  std::string error;
  bool ok() const { return error.empty(); }
};

inline constexpr const char* kNoNumericOwners = "numeric file owners are not available on this system";

class FileSecurity {
 public:
  virtual ~FileSecurity() = default;
  // The requested sections of the object's descriptor as SDDL text.
  virtual SecurityTextResult read_sddl(const std::filesystem::path& path, unsigned parts) const = 0;
  // Sets the access list that `sddl` holds (its "D:" section; the text must
  // carry one) on the object. `protect` blocks inheritance from the parent
  // folder; otherwise inheritable entries from above are kept.
  virtual SecurityStatus apply_dacl_sddl(const std::filesystem::path& path, std::string_view sddl, bool protect) = 0;
  virtual ModeResult read_mode(const std::filesystem::path& path) const = 0;
  virtual SecurityStatus set_mode(const std::filesystem::path& path, unsigned mode) = 0;
  virtual AccessForm form() const = 0;
  // The permission bits a file (or, with `folder_item`, a folder) made now in
  // `folder` would get: what the process's file-creation mask leaves of
  // 0666 (0777), with the set-group-id bit a folder takes from its parent.
  // Fails on Windows like read_mode.
  virtual ModeResult new_item_mode(const std::filesystem::path& folder, bool folder_item) const = 0;
  // The owner and group of the object, a final symbolic link itself (lstat
  // here). Windows keeps owners in the security descriptor instead and
  // answers kNoNumericOwners, as does a double that models none.
  virtual OwnerResult read_owner(const std::filesystem::path&) const { return {0, 0, kNoNumericOwners}; }
  // Gives the object (a final symbolic link itself, never what it names) this
  // owner and group (lchown here), where the system lets the process: here
  // only the administrator may give a file to another user. Asks the fault
  // seam as FileOp::ModeChange. Windows answers kNoNumericOwners.
  virtual SecurityStatus set_owner(const std::filesystem::path&, std::uint32_t, std::uint32_t) {
    return {kNoNumericOwners, 0};
  }
};

inline FileSecurity& file_security() { return current<FileSecurity>(); }

}  // namespace velk::platform

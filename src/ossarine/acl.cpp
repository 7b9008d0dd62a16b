/*
 * Restricts a file or folder to the current user and checks the result, using access descriptors
 * where the platform has them and owner and mode bits elsewhere. Applying ends with the same
 * verification that callers can run alone, so success means the settings were read back and
 * passed. Failures are told apart by kind: no user identity, a path that cannot be examined, or a
 * policy that could not be set or did not hold.
 */
#include "ossarine/acl.h"

#include <charconv>

#include "velk/base/strings.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/file_security.h"
#include "velk/platform/process_identity.h"

namespace velk::ossarine {

namespace {

using K = OssarineError::Kind;
namespace pf = velk::platform;

bool has_entry_for(std::string_view sddl, std::string_view trustee) {
  // In SDDL the trustee is the last field of an entry, so the closing bracket forces a whole
  // match: S-1-5-18 is not found inside S-1-5-180. The search is case-sensitive, so callers pass
  // both texts in upper case.
  const std::string pattern = ";;;" + std::string(trustee) + ")";
  return sddl.find(pattern) != std::string_view::npos;
}

OResult<std::string> user_sid() {
  std::string sid = pf::process_identity().user_sid();
  if (sid.empty()) return fail(K::StoragePermissionFailure);
  return sid;
}

// The numeric user of a "S-1-22-1-<uid>" identity (this machine's form).
bool host_uid(std::string_view sid, std::uint32_t& uid) {
  constexpr std::string_view prefix = "S-1-22-1-";
  if (!sid.starts_with(prefix)) return false;
  const std::string_view digits = sid.substr(prefix.size());
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  // The whole remainder must be a number that fits 32 bits: S-1-22-1-1000 gives 1000, while
  // S-1-22-1-1000-5 is refused. `uid` may already be written when the result is false, so use it
  // only on true.
  return ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty();
}

// False means the path exists but is no folder; a missing path is an error, so it is never treated
// as a file.
OResult<bool> is_plain_folder(const std::filesystem::path& path) {
  pf::EntryKind kind = pf::EntryKind::Missing;
  if (pf::entry_kind(path, kind) || kind == pf::EntryKind::Missing) return fail(K::StorageFailure);
  return kind == pf::EntryKind::Folder;
}

}  // namespace

std::string owner_only_sddl(std::string_view user_sid, bool folder) {
  // OICI makes files and subfolders inherit the entry, which has no use on a file. A folder gets
  // D:P(A;OICI;FA;;;<sid>)(A;OICI;FA;;;SY), a file the same with empty flags; P blocks entries
  // inherited from the parent.
  const std::string_view flags = folder ? "OICI" : "";
  std::string text = "D:P(A;";
  text.append(flags).append(";FA;;;").append(user_sid).append(")(A;").append(flags).append(";FA;;;SY)");
  return text;
}

bool owner_only_sddl_passes(std::string_view sddl, const std::vector<std::string>& user_forms) {
  const std::string text = to_upper_ascii(sddl);
  // Also accepts D:PAI, since only the start of the flags is compared.
  if (text.find("D:P") == std::string::npos) return false;
  bool user = false;
  // One matching form is enough, and an empty list fails.
  for (const std::string& form : user_forms) user = user || has_entry_for(text, to_upper_ascii(form));
  if (!user) return false;
  // Descriptor text can name a well-known account by alias or by full SID, so both spellings are
  // tried for SYSTEM here, and for Everyone and the built-in Users group below.
  if (!has_entry_for(text, "SY") && !has_entry_for(text, "S-1-5-18")) return false;
  if (has_entry_for(text, "WD") || has_entry_for(text, "S-1-1-0")) return false;
  if (has_entry_for(text, "BU") || has_entry_for(text, "S-1-5-32-545")) return false;
  return true;
}

OStatus apply_owner_only_acl(const std::filesystem::path& path) {
  // The identity and the kind of path are settled before anything is changed, so a failure in
  // either leaves the access settings as they were.
  auto sid = user_sid();
  if (!sid) return Err{sid.error()};
  auto folder = is_plain_folder(path);
  if (!folder) return Err{folder.error()};
  pf::FileSecurity& security = pf::file_security();
  if (security.form() == pf::AccessForm::Descriptors) {
    if (!security.apply_dacl_sddl(path, owner_only_sddl(*sid, *folder), true).ok()) {
      return fail(K::StoragePolicyFailure);
    }
  } else if (!security.set_mode(path, *folder ? 0700u : 0600u).ok()) {
    return fail(K::StoragePolicyFailure);
  }
  return verify_owner_only_acl(path);
}

OStatus verify_owner_only_acl(const std::filesystem::path& path) {
  auto sid = user_sid();
  if (!sid) return Err{sid.error()};
  pf::FileSecurity& security = pf::file_security();
  if (security.form() == pf::AccessForm::Descriptors) {
    const pf::SecurityTextResult read = security.read_sddl(path, pf::kSecurityDacl);
    if (!read.ok() || !owner_only_sddl_passes(read.sddl, {*sid})) return fail(K::StoragePolicyFailure);
    return {};
  }
  std::uint32_t uid = 0;
  if (!host_uid(*sid, uid)) return fail(K::StoragePolicyFailure);
  const pf::OwnerResult owner = security.read_owner(path);
  const pf::ModeResult mode = security.read_mode(path);
  // The mask 077 covers the group and other bits: 0640 leaves 040 and fails, 0600 leaves 0 and
  // passes. The owner is compared too, because a private mode under another user's ownership would
  // shut out the wrong people.
  if (!owner.ok() || !mode.ok() || owner.user != uid || (mode.mode & 077u) != 0) {
    return fail(K::StoragePolicyFailure);
  }
  return {};
}

}  // namespace velk::ossarine

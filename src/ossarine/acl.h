// The vault's owner-only access: on Windows a protected access list that
// grants only the user and SYSTEM; on this machine the permission bits
// (folder 0700, record 0600) of a file this user owns.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ossarine/ossarine_error.h"

namespace velk::ossarine {

// The access list given to a real folder (inherited by what it holds) or to
// anything else: "D:P(A;OICI;FA;;;<sid>)(A;OICI;FA;;;SY)" or
// "D:P(A;;FA;;;<sid>)(A;;FA;;;SY)".
std::string owner_only_sddl(std::string_view user_sid, bool folder);

// The check of an access list read back as SDDL text, compared in upper case:
// protected ("D:P"), an entry for one of the user's accepted forms, one for
// SYSTEM ("SY" or "S-1-5-18"), and none for Everyone ("WD", "S-1-1-0") or
// built-in Users ("BU", "S-1-5-32-545"). Other entries are not examined.
bool owner_only_sddl_passes(std::string_view sddl, const std::vector<std::string>& user_forms);

// Gives the path its owner-only access (a folder that is not a link gets the
// folder form) and verifies it.
OStatus apply_owner_only_acl(const std::filesystem::path& path);

// StoragePolicyFailure unless the path's access is owner-only: the rule
// above on Windows; here the path itself (a final link not followed) belongs
// to this user and has no group or other bit.
OStatus verify_owner_only_acl(const std::filesystem::path& path);

}  // namespace velk::ossarine

// Text rules of a restore: the warnings a saved access list (SDDL text)
// deserves before it is put back, the default access of an item restored
// without one, and whether an undo record of a disabled autostart entry is
// about a given original path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velk/removal/action.h"

namespace velk::quarantine {

inline constexpr std::string_view kWarnProtected = "saved permissions are protected";
inline constexpr std::string_view kWarnEveryoneWrite = "saved permissions grant Everyone write";
inline constexpr std::string_view kWarnUsersWrite = "saved permissions grant Users write";
inline constexpr std::string_view kWarnDenyDelete = "saved permissions deny the user delete";

// The warnings of a saved SDDL text, in the order above, each at most once:
// a protected access list; an allow entry ("A"/"OA") with write rights for
// Everyone or for Users; a deny entry ("D"/"OD") with delete rights for
// Everyone, Users or the user. Letter case and surrounding blanks are
// ignored. A text without "D:" gives none.
std::vector<std::string> saved_permission_warnings(std::string_view sddl);

// Whether a rights field ("FA", "GRGW", "0x120089" …) includes one of the
// letter codes or shares a bit with the mask.
bool rights_include(std::string_view rights, const std::vector<std::string_view>& codes, std::uint32_t mask);

// Whether the access-list flags (between "D:" and the first "(") hold "P".
bool dacl_flags_protected(std::string_view sddl);

// "D:(A;;GA;;;" + sid + ")(A;;FA;;;SY)(A;;FA;;;BA)".
std::string default_restore_sddl(std::string_view user_sid);

// Whether the record is about `original_path`: its location or former
// location equal to the path (ASCII case ignored when either looks like a
// Windows path), or its former content naming the path as a whole word
// (bounded by the text's ends, white space or one of " ' < > = , ; ( ) |).
bool persistence_record_matches(const removal::PersistenceRemoval& record, std::string_view original_path);

}  // namespace velk::quarantine

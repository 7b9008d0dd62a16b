/*
 * Puts paths, counts and case events into the form the preservation records hold, and keeps in one
 * place the rule on which paths are refused.
 */
#include "assurance/preservation/preservation_support.h"

#include <limits>
#include <utility>

#include "assurance/case_store/case_store.h"
#include "assurance/file_preserve/file_preserve.h"
#include "quarantine/path_guard/path_guard.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"

namespace velk::assurance::preservation_detail {

std::string display(const std::filesystem::path& p) { return utf8_lossy(path_utf8(p)); }

// Clamps before narrowing, since a plain cast would wrap: 4294967296 gives 4294967295 here and not
// 0.
std::uint32_t count32(std::size_t n) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n > kMax ? kMax : n);
}

// Either list is enough to refuse, and the second is not asked once the first has refused.
bool refused_by_policy(const std::filesystem::path& p) {
  return quarantine::is_protected_path(path_utf8(p)) || is_excluded_preservation_path(p);
}


PassportEvent numbered_case_event(const DeviceCase& c, std::string at, std::string kind, std::string summary,
                                  std::string detail, std::string operator_name) {
  PassportEvent event = case_event(c, std::move(at), std::move(kind), std::move(summary), std::move(detail),
                                   std::move(operator_name));
  event.eventId = new_event_id();
  return event;
}

}  // namespace velk::assurance::preservation_detail

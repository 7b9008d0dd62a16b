/*
 * Stores a finding, or builds one from a threat hit. Neither calls the other, so an adapted hit
 * reaches the store only when it is passed to persist afterwards.
 */
#include "commands/security_finding_store/security_finding_store_commands.h"

#include <utility>

#include "support/clock.h"

namespace velk::commands::finding_store {

Result<SecurityFinding> security_finding_store_persist(dispatch::Arg<"finding", SecurityFinding> finding) {
  if (auto st = findings::append_security_finding(*finding); !st) return err(st.error());
  return std::move(*finding);
}

SecurityFinding security_adapt_threat_hit(dispatch::Arg<"hit", bridge::ThreatHitAdaptRequest> hit) {
  return bridge::service_core_finding(*hit, now_rfc3339_exact());
}

}  // namespace velk::commands::finding_store

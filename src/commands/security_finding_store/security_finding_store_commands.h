// The security finding store commands: load, persist, clear, and the
// adapter from a listed threat hit to a finding.
#pragma once

#include "bridge/protection_bridge/service_core_finding.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "quarantine/findings/security_finding_store.h"

namespace velk::commands::finding_store {

// The stored finding (also when one with its id was already stored).
Result<SecurityFinding> security_finding_store_persist(dispatch::Arg<"finding", SecurityFinding> finding);
// The finding a listed threat hit becomes, stamped now; it is not stored.
SecurityFinding security_adapt_threat_hit(dispatch::Arg<"hit", bridge::ThreatHitAdaptRequest> hit);

}  // namespace velk::commands::finding_store

namespace velk::commands {
void register_security_finding_store_commands(dispatch::CommandTable& t);
}  // namespace velk::commands

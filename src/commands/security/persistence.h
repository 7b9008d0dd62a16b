// The autostart inventories of the pages: the persistence audit and the
// startup-application list, each as one blocking task.
#pragma once

#include <vector>

#include "dispatch/command_table.h"
#include "posture/persistence/persistence_audit.h"

namespace velk::commands::security {

// The rows of the audit; a failed task gives the worker-failed row.
std::vector<posture::PersistenceItem> security_persistence_audit();
// The rows of the startup-application list; a failed task gives the
// worker-failed row.
std::vector<posture::PersistenceItem> security_startup_applications();

}  // namespace velk::commands::security

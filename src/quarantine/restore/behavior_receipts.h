// Forgetting what the behaviour response kept about a quarantine set once
// every item of it is restored: its receipt and the undo backups of its
// autostart entries.
#pragma once

#include <string_view>

namespace velk::quarantine {

// Nothing for a batch id holding "/", "\" or "..". Errors are ignored.
void forget_behavior_response_of(std::string_view batch_id);

}  // namespace velk::quarantine

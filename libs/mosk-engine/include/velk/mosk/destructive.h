// Commands that ransomware runs before it encrypts: shadow-copy and backup
// deletion, disabled boot recovery, stopped backup, database and security
// services.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velk::mosk {

// In the order of the detector's signals 7 to 10 (shadow_copy_delete,
// backup_delete, recovery_disable, service_stop).
enum class DestructiveKind : std::uint8_t { ShadowCopyDelete = 0, BackupDelete = 1, RecoveryDisable = 2, ServiceStop = 3 };

// The kind of the first word of the command line that, taken as a program
// with the words after it as arguments, passes its program's test; nothing
// when no word does. Case is folded and quote characters are dropped first.
std::optional<DestructiveKind> classify_destructive_command(std::string_view command_line);

}  // namespace velk::mosk

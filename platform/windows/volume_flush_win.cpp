#include "velk/platform/volume_flush.h"

namespace velk::platform {

// FlushFileBuffers on a volume handle needs administrator rights: callers
// flush their files one by one instead.
bool volume_flush_offered() { return false; }

std::error_code flush_volume_of(int) { return std::make_error_code(std::errc::function_not_supported); }

}  // namespace velk::platform

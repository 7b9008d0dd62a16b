// Flushing a whole volume at once. Where the system offers it (syncfs
// here), one call makes the content and the folder entries of everything
// written to the volume so far reach the disk: for a group of new files,
// one wait on the disk instead of one flush per file. Windows lets only an
// administrator flush a volume, so there it is not offered and a caller
// flushes each file (sync_file).
#pragma once

#include <system_error>

namespace velk::platform {

// Whether flush_volume_of can be used here.
bool volume_flush_offered();

// Flushes the volume that holds the open file or folder `fd`, and reports
// a write of it that failed since it was opened. Asks the fault seam as
// FileOp::Sync. std::errc::function_not_supported where no such flush is
// offered.
std::error_code flush_volume_of(int fd);

}  // namespace velk::platform

// The rollback of the protected-write cache: the earliest saved copy of each
// file the given processes changed is put back and verified, and the files
// they created or renamed beside a restored file are moved into the cache's
// "rolled-back" folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "velk/base/result.h"
#include "velk/mosk/decision.h"
#include "velk/mosk/write_cache.h"

namespace velk::mosk {

inline constexpr std::string_view kRolledBackFolder = "rolled-back";
inline constexpr std::string_view kRestoreSuffix = ".mosk-restore";
inline constexpr std::string_view kRestoredMismatch = "restored content does not match the copy";

// Every failure is recorded per path; the call itself never fails. Advances
// the cache's running number for the names of the files set aside.
RollbackReport rollback_protected_writes(WriteCache& cache, const std::set<std::uint32_t>& pids);

// Lower-case hex SHA-256 of a regular file's whole content, read in chunks
// of 1 MiB. Anything else (a FIFO, a folder, a device) is an error and is
// never read: "<path>: <reason>".
Result<std::string> file_digest_hex(const std::filesystem::path& path);

}  // namespace velk::mosk

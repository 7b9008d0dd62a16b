// A file opened through its folder, the folder reached one step at a time
// from the root without following a link. Whatever happens to the path
// afterwards (a folder on it swapped for a link, the entry renamed), what
// is judged, read and removed is this one file.
#pragma once

#include <filesystem>
#include <system_error>

#include <velk/platform/file_ops.h>

#include "velk/base/result.h"

namespace velk {

struct AnchoredFile {
  platform::DirHandle folder;  // the file's folder, as opened
  std::filesystem::path name;  // the file's entry in it
  platform::UniqueFd fd;       // open for reading (never blocking on a FIFO)
  platform::FileId id;
  platform::FileInfo info;     // of the open file
  std::filesystem::path real;  // the real path of the open file
};

// Opens the file at the absolute `path` for reading. A link anywhere on the
// path, the file itself included, gives
// std::errc::too_many_symbolic_link_levels; a relative path or one with a
// "." or ".." component std::errc::invalid_argument; else the system's error.
Result<AnchoredFile, std::error_code> open_anchored(const std::filesystem::path& path);

// Removes the file from its folder while that entry is still the opened
// file; an entry already gone is no error. Another file at the name gives
// std::errc::operation_canceled and stays.
std::error_code remove_anchored(const AnchoredFile& file);

}  // namespace velk

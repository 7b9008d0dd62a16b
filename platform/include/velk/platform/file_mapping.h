// A whole file in memory, read-only, for readers that take large files.
//
// Windows: CreateFileMapping + MapViewOfFile (read-only, shared with other
// readers and writers); Windows refuses to shorten a file while a view of it
// exists, so the view cannot fault. This machine: a mapping would raise
// SIGBUS when another process truncates the file, so the bytes are read into
// private memory instead, at most the size the file had when it was opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "velk/base/result.h"
#include "velk/platform/facility.h"

namespace velk::platform {

inline constexpr std::string_view kMapLengthOverflow = "memory map length overflows isize";

class MappedFile {
 public:
  virtual ~MappedFile() = default;
  virtual std::span<const std::uint8_t> bytes() const = 0;
};

class FileMapping {
 public:
  virtual ~FileMapping() = default;
  // The file's bytes, or the system's text for why it could not be opened,
  // sized, mapped or read; kMapLengthOverflow for a file too large for the
  // address space. A file that shrinks while it is read here is an error
  // ("file shrank while it was read"), never a shorter view.
  virtual Result<std::unique_ptr<MappedFile>> map_read_only(const std::filesystem::path& path) const = 0;
};

inline FileMapping& file_mapping() { return current<FileMapping>(); }

}  // namespace velk::platform

// Compound files (OLE structured storage: .doc, .xls, .ppt, vbaProject.bin):
// their storages and streams, and each stream read in pieces.
//
// Windows: the system's structured-storage API (StgOpenStorageEx for a file,
// StgOpenStorageOnILockBytes over memory; ole32). This machine: libgsf.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/result.h"
#include "velk/platform/facility.h"

namespace velk::platform {

// One storage or stream below the root, in depth-first order; `path` joins
// the storage names from the root with "/".
struct CompoundNode {
  std::string path;
  bool storage = false;
};

class CompoundStream {
 public:
  virtual ~CompoundStream() = default;
  // Up to out.size() bytes; 0 at the end; a failure is a text.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  virtual std::uint64_t size() const = 0;
};

class CompoundStorage {
 public:
  virtual ~CompoundStorage() = default;
  virtual const std::vector<CompoundNode>& nodes() const = 0;
  // The stream at `path` ("stream not found: " + path when there is none).
  virtual Result<std::unique_ptr<CompoundStream>> open_stream(std::string_view path) const = 0;
};

class CompoundFiles {
 public:
  virtual ~CompoundFiles() = default;
  // A file that is not a compound file (a wrong signature, fewer than 512
  // bytes) is a failure with the reader's text.
  virtual Result<std::unique_ptr<CompoundStorage>> open_file(const std::filesystem::path& path) const = 0;
  // The compound file held in `bytes`.
  virtual Result<std::unique_ptr<CompoundStorage>> open_bytes(std::string bytes) const = 0;
};

inline CompoundFiles& compound_files() { return current<CompoundFiles>(); }

}  // namespace velk::platform

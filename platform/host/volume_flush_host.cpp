/*
 * Flushes the whole file system that holds an open descriptor, unless an injected Sync fault is
 * returned first.
 */
#include "velk/platform/volume_flush.h"

#include <unistd.h>

#include <cerrno>

#include "velk/platform/file_ops.h"

namespace velk::platform {

bool volume_flush_offered() { return true; }

std::error_code flush_volume_of(int fd) {
  if (auto ec = injected_fault(FileOp::Sync, {})) return ec;
  if (::syncfs(fd) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace velk::platform

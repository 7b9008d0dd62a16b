/*
 * Answers questions about file-access interception with fixed records built from the header's
 * constants. The status and stop reports take the lock of one shared slot before they answer,
 * while the start answer leaves that slot alone. Only the mark probe touches the disk, and only
 * when it gets no usable path.
 */
#include "protection/realtime/cap_soak/realtime_backend.h"

#include <system_error>

#include <velk/platform/folders.h>
#include <velk/platform/process_identity.h>

#include "support/fresh_folder.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/platform/folder_walk.h"

namespace velk::realtime {
namespace {

namespace fs = std::filesystem;

// Flags, counters and roots keep their defaults, so the loop answers differ in their statement
// alone.
FanotifyLoopStatus loop_status(std::string_view statement) {
  FanotifyLoopStatus s;
  s.platform = std::string(kBackendPlatform);
  s.statement = std::string(statement);
  return s;
}

// Empty text is blank too, as the loop then finds no character to reject.
bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

}  // namespace

RealtimeBackendRow realtime_backend_row() {
  return RealtimeBackendRow{.platform = std::string(kBackendPlatform),
                            .preExecIntercept = false,
                            .denyEnabled = false,
                            .backend = std::string(kBackendName),
                            .statement = std::string(kBackendStatement)};
}

// Allocated once and never freed, so the slot can still be used while other static objects are
// destroyed at exit.
DenyLoopSlot& deny_loop_slot() {
  static auto* slot = new DenyLoopSlot();
  return *slot;
}

FanotifyLoopStatus fanotify_loop_absent(const std::vector<std::string>& /*roots*/) {
  return loop_status(kDenyLoopAbsent);
}

FanotifyLoopStatus fanotify_loop_status_report() {
  // The slot is looked at only to wait for a holder; it is never filled here.
  { auto guard = deny_loop_slot().lock(); }
  return loop_status(kDenyLoopIdle);
}

FanotifyLoopStatus fanotify_loop_stop_report() {
  {
    auto guard = deny_loop_slot().lock();
    // An unusable lock is passed over, and resetting an empty slot does nothing, so a stop can be
    // repeated.
    if (guard.ok()) guard.value()->reset();
  }
  return loop_status(kDenyLoopStopped);
}

FanotifyMarkProbe attempt_fanotify_mark(const std::optional<std::string>& path) {
  FanotifyMarkProbe probe{.platform = std::string(kBackendPlatform),
                          .path = {},
                          .attempted = false,
                          .succeeded = false,
                          .probeOk = false,
                          .errorKind = std::string(kMarkErrorKind),
                          .claimsLiveDeny = false,
                          .statement = std::string(kMarkStatement)};
  if (path && !blank(*path)) {
    // Copied without trimming: " a " comes back with its spaces.
    probe.path = *path;
    return probe;
  }
  const fs::path temp = platform::folders().get(platform::KnownFolder::Temp);
  const std::string prefix =
      std::string(kMarkFolderPrefix) + std::to_string(platform::process_identity().pid()) + "-";
  auto folder = create_fresh_private_folder(temp, prefix);
  if (!folder) {
    probe.path = (temp / utf8_path(prefix)).string();
    return probe;
  }
  // Taken before the removal, so the answer normally names a folder that is already gone when the
  // caller reads it.
  probe.path = folder->string();
  // Only the empty folder this call made is removed; anything put into it
  // meanwhile keeps it (and its content) where it is.
  (void)platform::remove_entry(*folder);
  return probe;
}

}  // namespace velk::realtime

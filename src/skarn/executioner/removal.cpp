/*
 * Answers requests to end a process with a text and touches no process. Both forms check the pid
 * first; the image form then adds the name, folder and protected-process checks before its final
 * answer. executioner_status() combines fixed defaults with the class kept in a mutex-guarded
 * slot.
 */
#include "skarn/executioner/removal.h"

#include <mutex>

#include <velk/platform/process_identity.h>

#include "skarn/backends/backends.h"
#include "velk/mosk/protected_process.h"

namespace velk::skarn {
namespace {

bool pid_protected(std::uint32_t pid) { return pid < 2 || pid == platform::process_identity().pid(); }

bool under_protected_prefix(std::string_view image) {
  // The prefixes are lower case with forward slashes, so "C:\Windows\a.exe" must become
  // "c:/windows/a.exe" before it can match.
  const std::string key = mosk::normalize_image_path(image);
  for (std::string_view prefix : kProtectedPathPrefixes) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

struct LastClass {
  std::mutex mu;
  std::optional<std::string> text;
};

LastClass& last_class_slot() {
  // Never deleted, so the slot stays usable by code that runs during static destruction.
  static LastClass* slot = new LastClass;
  return *slot;
}

}  // namespace

std::string WindowsRemovalBackend::end_by_pid(std::uint32_t pid) {
  return std::string(pid_protected(pid) ? kRemovalProtected : kRemovalNothingToActOn);
}

std::string WindowsRemovalBackend::end_by_image(std::uint32_t pid, std::string_view image_path) {
  if (pid_protected(pid) || is_own_program_image(image_path) || under_protected_prefix(image_path) ||
      mosk::is_protected_process(pid, image_path)) {
    return std::string(kRemovalProtected);
  }
  return std::string(kRemovalNotAvailable);
}

std::optional<std::string> last_dissolution_class() {
  LastClass& slot = last_class_slot();
  std::lock_guard lock(slot.mu);
  return slot.text;
}

ExecutionerStatus executioner_status() {
  ExecutionerStatus s;
  s.last_class = last_dissolution_class();
  return s;
}

}  // namespace velk::skarn

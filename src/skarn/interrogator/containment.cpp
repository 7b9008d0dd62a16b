/*
 * Fails suspend and contained-run requests with an error and answers resume with success, so a
 * check driven through this backend stops at the suspend step, with no process paused and no bytes
 * written.
 */
#include "skarn/interrogator/containment.h"

namespace velk::skarn {

Status PlatformStubBackend::suspend_target(std::uint32_t) {
  return err(platform_label_ + " interrogation backend is a stub; no session can run");
}

Status PlatformStubBackend::resume_target(std::uint32_t) { return {}; }

Result<CheckObservation> PlatformStubBackend::run_contained_copy(std::uint32_t, const std::vector<Stimulus>&,
                                                                 std::uint64_t) {
  return err("stub backend");
}

std::string PlatformStubBackend::inject(std::uint32_t, std::string_view) {
  return platform_label_ + " injection backend is a stub; no bytes were written";
}

}  // namespace velk::skarn

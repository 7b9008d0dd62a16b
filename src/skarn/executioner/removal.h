// Process removal: the removal backend (which on Windows ends nothing and
// says why), the process-wide class of the last dissolution, and the removal
// status the pages show.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "velk/base/json/codec.h"

namespace velk::skarn {

// Folders whose programs are never ended, compared as a plain byte prefix of
// the image in ASCII lower case with "\" turned into "/".
inline constexpr std::array<std::string_view, 8> kProtectedPathPrefixes = {
    "/sbin/", "/usr/sbin/", "/usr/lib/systemd/", "/lib/systemd/", "/system/", "/windows/system32/", "c:/windows/",
    "/system/library/"};

inline constexpr std::string_view kRemovalProtected = "this program is protected; nothing was ended";
inline constexpr std::string_view kRemovalNothingToActOn = "nothing to act on; nothing was ended";
inline constexpr std::string_view kRemovalNotAvailable =
    "process removal is not available in this release; nothing was ended";

// Ends processes; answers what it did as text.
class RemovalBackend {
 public:
  virtual ~RemovalBackend() = default;
  virtual std::string end_by_pid(std::uint32_t pid) = 0;
  virtual std::string end_by_image(std::uint32_t pid, std::string_view image_path) = 0;
};

// The Windows backend: nothing is ended. A pid below 2 or this process is
// protected; by image also this product's and the core system programs
// (is_own_program_image), kProtectedPathPrefixes and the behaviour engine's
// protected processes.
class WindowsRemovalBackend final : public RemovalBackend {
 public:
  std::string end_by_pid(std::uint32_t pid) override;
  std::string end_by_image(std::uint32_t pid, std::string_view image_path) override;
};

// The class of the last dissolution; nothing in this release records one.
std::optional<std::string> last_dissolution_class();

// The removal status of the pages: fixed values in this release (removal is
// off, only a stub backend exists, nothing has run), whatever the controller
// settings or the stop latch say.
struct ExecutionerStatus {
  bool enabled = false;
  double confidence_threshold = 0.9;
  bool slm_enabled = false;
  std::string backend = "platform_stub";
  std::string backend_support = "stub";
  bool live_process_allowed = false;
  bool governance_live_admitted = false;
  std::string default_injection_method = "sandbox_rewrite";
  std::uint64_t in_flight = 0;
  std::uint64_t dissolutions_attempted = 0;
  std::uint64_t dissolutions_succeeded = 0;
  std::uint64_t dissolutions_fallback = 0;
  std::optional<std::string> last_class;
  std::string enforcement =
      "Off by default. When turned on and approved, VELK may stop a confirmed harmful program inside an isolated "
      "copy. The original running program is not changed in this release.";
};

// The status with last_class read from last_dissolution_class().
ExecutionerStatus executioner_status();

}  // namespace velk::skarn

template <>
struct velk::json::RecordShape<velk::skarn::ExecutionerStatus> {
  using R = velk::skarn::ExecutionerStatus;
  static constexpr std::string_view name = "ExecutionerStatus";
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled),
      field("confidenceThreshold", &R::confidence_threshold),
      field("slmEnabled", &R::slm_enabled),
      field("backend", &R::backend),
      field("backendSupport", &R::backend_support),
      field("liveProcessAllowed", &R::live_process_allowed),
      field("governanceLiveAdmitted", &R::governance_live_admitted),
      field("defaultInjectionMethod", &R::default_injection_method),
      field("inFlight", &R::in_flight),
      field("dissolutionsAttempted", &R::dissolutions_attempted),
      field("dissolutionsSucceeded", &R::dissolutions_succeeded),
      field("dissolutionsFallback", &R::dissolutions_fallback),
      nullable_field("lastClass", &R::last_class),
      field("enforcement", &R::enforcement)};
};

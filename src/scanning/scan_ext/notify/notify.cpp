/*
 * Builds the wording of two desktop notices and hands each to the platform's notification service
 * under a shared title. The service's result is discarded, so callers get no sign of a notice that
 * failed.
 */
#include "scanning/scan_ext/notify/notify.h"

#include <velk/platform/notifications.h>

#include "velk/base/text.h"

namespace velk {

std::string notice_name(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  // "/" and "/a/b/" have an empty last component, so the whole path is shown.
  return utf8_lossy(name.empty() ? path.string() : name.string());
}

std::string harmful_found_text(const std::filesystem::path& path) {
  return "VELK found harmful software in " + notice_name(path) + ". Review it in Harmful software scan.";
}

std::string quarantined_text(const std::filesystem::path& path) {
  return notice_name(path) +
         " was moved into secure quarantine. You can usually restore it from quarantine in Harmful software scan.";
}

void notify_harmful_found(const std::filesystem::path& path) {
  (void)platform::notifications().show(kNotificationTitle, harmful_found_text(path));
}

void notify_quarantined(const std::filesystem::path& path) {
  (void)platform::notifications().show(kNotificationTitle, quarantined_text(path));
}

}  // namespace velk

#include "care/cache_tools/cache_tools.h"

#include <span>

#include "support/clock.h"

namespace velk::care {

namespace {

std::string now() { return now_rfc3339(0, false); }

std::vector<std::string> lines(std::span<const std::string_view> texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

}  // namespace

M365ScanResult m365_scan_windows() {
  M365ScanResult r;
  r.ok = true;
  r.summary = kM365ScanSummary;
  r.platformNote = kM365ScanNote;
  r.scannedAt = now();
  return r;
}

M365ClearResult m365_clear_windows(const M365ClearRequest&) {
  M365ClearResult r;
  r.summary = kM365ClearSummary;
  r.detail = kM365ClearDetail;
  r.errors = {"Unavailable"};
  return r;
}

EmailScanResult email_scan_windows() {
  EmailScanResult r;
  r.ok = true;
  r.summary = kEmailScanSummary;
  r.platformNote = kEmailScanNote;
  r.refusedPolicy = lines(kEmailRefusedPolicy);
  r.scannedAt = now();
  return r;
}

EmailActionResult email_action_windows(const EmailActionRequest&) {
  EmailActionResult r;
  r.summary = kEmailActionSummary;
  r.detail = "TODO(Windows session)";
  return r;
}

CloudScanResult cloud_scan_windows() {
  CloudScanResult r;
  r.ok = true;
  r.summary = kCloudScanSummary;
  r.platformNote = kCloudScanNote;
  r.scannedAt = now();
  return r;
}

CloudActionResult cloud_action_windows(const CloudActionRequest&) {
  CloudActionResult r;
  r.summary = kCloudActionSummary;
  r.detail = "TODO(Windows session)";
  return r;
}

DevScanResult dev_scan_windows() {
  DevScanResult r;
  r.ok = true;
  r.summary = kDevScanSummary;
  r.platformNote = kDevScanNote;
  r.scannedAt = now();
  return r;
}

DevClearResult dev_clear_windows(const DevClearRequest&) {
  DevClearResult r;
  r.summary = kDevClearSummary;
  r.detail = "TODO";
  return r;
}

M365ScanResult CacheToolWorkers::m365_scan() { return m365_scan_windows(); }
M365ClearResult CacheToolWorkers::m365_clear(const M365ClearRequest& request) { return m365_clear_windows(request); }
EmailScanResult CacheToolWorkers::email_scan() { return email_scan_windows(); }
EmailActionResult CacheToolWorkers::email_action(const EmailActionRequest& request) { return email_action_windows(request); }
CloudScanResult CacheToolWorkers::cloud_scan() { return cloud_scan_windows(); }
CloudActionResult CacheToolWorkers::cloud_action(const CloudActionRequest& request) { return cloud_action_windows(request); }
DevScanResult CacheToolWorkers::dev_scan() { return dev_scan_windows(); }
DevClearResult CacheToolWorkers::dev_clear(const DevClearRequest& request) { return dev_clear_windows(request); }

M365ScanResult m365_scan_failed(const std::string& failed) {
  M365ScanResult r;
  r.summary = "M365 scan worker failed: " + failed;
  r.platformNote = kWorkerJoinFailedNote;
  r.scannedAt = now();
  return r;
}

M365ClearResult m365_clear_failed(const std::string& failed) {
  M365ClearResult r;
  r.summary = "M365 clear worker failed: " + failed;
  r.errors = {failed};
  return r;
}

EmailScanResult email_scan_failed(const std::string& failed) {
  EmailScanResult r;
  r.summary = "Email optimizer scan failed: " + failed;
  r.platformNote = kWorkerJoinFailedNote;
  r.scannedAt = now();
  return r;
}

EmailActionResult email_action_failed(const std::string& failed) {
  EmailActionResult r;
  r.summary = "Email optimizer action failed: " + failed;
  return r;
}

CloudScanResult cloud_scan_failed(const std::string& failed) {
  CloudScanResult r;
  r.summary = "Cloud storage scan failed: " + failed;
  r.platformNote = kWorkerJoinFailedNote;
  r.scannedAt = now();
  return r;
}

CloudActionResult cloud_action_failed(const std::string& failed) {
  CloudActionResult r;
  r.summary = "Cloud storage action failed: " + failed;
  return r;
}

DevScanResult dev_scan_failed(const std::string& failed) {
  DevScanResult r;
  r.summary = "Dev cleaner scan failed: " + failed;
  r.platformNote = kWorkerJoinFailedNote;
  r.scannedAt = now();
  return r;
}

DevClearResult dev_clear_failed(const std::string& failed) {
  DevClearResult r;
  r.summary = "Dev cleaner clear failed: " + failed;
  return r;
}

M365ClearResult m365_clear_refused(std::string refusal) {
  M365ClearResult r;
  r.summary = std::move(refusal);
  return r;
}

DevClearResult dev_clear_refused(std::string refusal) {
  DevClearResult r;
  r.summary = std::move(refusal);
  return r;
}

}  // namespace velk::care

namespace velk {

template <>
care::CacheToolWorkers& default_service<care::CacheToolWorkers>() {
  static care::CacheToolWorkers workers;
  return workers;
}

}  // namespace velk

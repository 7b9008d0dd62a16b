/*
 * Builds the answers the cache tool commands return: fixed statements, worker failures and token
 * refusals. The two templates in the unnamed namespace do the work: one fills a scan record, the
 * other an action record, and the functions below choose the texts. A CacheToolWorkers method
 * passes its call to the matching *_windows function, whereas the *_failed and *_refused functions
 * are called directly. An unavailable scan still has ok true, but an unavailable action has ok
 * false, so a caller can't read ok as proof that something was scanned.
 */
#include "care/cache_tools/cache_tools.h"

#include "support/clock.h"

namespace velk::care {

namespace {

// The four scan records share ok, summary, platformNote and scannedAt; their
// lists stay empty and their totals 0.
template <class Scan>
Scan scan_answer(bool ok, std::string summary, std::string_view note) {
  // Any record with these four members fits; the rest keep the defaults from their declarations.
  Scan r;
  r.ok = ok;
  r.summary = std::move(summary);
  r.platformNote = note;
  // Stamped on failed scans too, so the time says when the answer was built, not that a scan
  // finished.
  r.scannedAt = now_rfc3339(0, false);
  return r;
}

// An action record that changed nothing: ok false, a dry run, no counts,
// no identifiers, empty lists.
template <class Action>
Action action_answer(std::string summary, std::string_view detail = {}) {
  // The record's own defaults supply dryRun true and the command name; changing them in the header
  // changes these answers.
  Action r;
  r.summary = std::move(summary);
  r.detail = detail;
  return r;
}

}  // namespace

M365ScanResult m365_scan_windows() {
  return scan_answer<M365ScanResult>(true, std::string(kM365ScanSummary), kM365ScanNote);
}

M365ClearResult m365_clear_windows(const M365ClearRequest&) {
  M365ClearResult r = action_answer<M365ClearResult>(std::string(kM365ClearSummary), kM365ClearDetail);
  // The only unavailable action that fills a list; the other action records have no errors member.
  r.errors = {"Unavailable"};
  return r;
}

EmailScanResult email_scan_windows() {
  EmailScanResult r = scan_answer<EmailScanResult>(true, std::string(kEmailScanSummary), kEmailScanNote);
  // Copies each view into an owned string, since the record holds std::string and the constants
  // are string_view.
  r.refusedPolicy.assign(kEmailRefusedPolicy.begin(), kEmailRefusedPolicy.end());
  return r;
}

EmailActionResult email_action_windows(const EmailActionRequest&) {
  return action_answer<EmailActionResult>(std::string(kEmailActionSummary), "TODO(Windows session)");
}

CloudScanResult cloud_scan_windows() {
  return scan_answer<CloudScanResult>(true, std::string(kCloudScanSummary), kCloudScanNote);
}

CloudActionResult cloud_action_windows(const CloudActionRequest&) {
  return action_answer<CloudActionResult>(std::string(kCloudActionSummary), "TODO(Windows session)");
}

DevScanResult dev_scan_windows() {
  return scan_answer<DevScanResult>(true, std::string(kDevScanSummary), kDevScanNote);
}

DevClearResult dev_clear_windows(const DevClearRequest&) {
  return action_answer<DevClearResult>(std::string(kDevClearSummary), "TODO");
}

M365ScanResult CacheToolWorkers::m365_scan() { return m365_scan_windows(); }
M365ClearResult CacheToolWorkers::m365_clear(const M365ClearRequest& request) { return m365_clear_windows(request); }
EmailScanResult CacheToolWorkers::email_scan() { return email_scan_windows(); }
EmailActionResult CacheToolWorkers::email_action(const EmailActionRequest& request) {
  return email_action_windows(request);
}
CloudScanResult CacheToolWorkers::cloud_scan() { return cloud_scan_windows(); }
CloudActionResult CacheToolWorkers::cloud_action(const CloudActionRequest& request) {
  return cloud_action_windows(request);
}
DevScanResult CacheToolWorkers::dev_scan() { return dev_scan_windows(); }
DevClearResult CacheToolWorkers::dev_clear(const DevClearRequest& request) { return dev_clear_windows(request); }

M365ScanResult m365_scan_failed(const std::string& failed) {
  return scan_answer<M365ScanResult>(false, "M365 scan worker failed: " + failed, kWorkerJoinFailedNote);
}

M365ClearResult m365_clear_failed(const std::string& failed) {
  M365ClearResult r = action_answer<M365ClearResult>("M365 clear worker failed: " + failed);
  // The description appears twice, inside the summary and alone in errors.
  r.errors = {failed};
  return r;
}

EmailScanResult email_scan_failed(const std::string& failed) {
  // refusedPolicy stays empty here, unlike in the unavailable answer.
  return scan_answer<EmailScanResult>(false, "Email optimizer scan failed: " + failed, kWorkerJoinFailedNote);
}

EmailActionResult email_action_failed(const std::string& failed) {
  return action_answer<EmailActionResult>("Email optimizer action failed: " + failed);
}

CloudScanResult cloud_scan_failed(const std::string& failed) {
  return scan_answer<CloudScanResult>(false, "Cloud storage scan failed: " + failed, kWorkerJoinFailedNote);
}

CloudActionResult cloud_action_failed(const std::string& failed) {
  return action_answer<CloudActionResult>("Cloud storage action failed: " + failed);
}

DevScanResult dev_scan_failed(const std::string& failed) {
  return scan_answer<DevScanResult>(false, "Dev cleaner scan failed: " + failed, kWorkerJoinFailedNote);
}

DevClearResult dev_clear_failed(const std::string& failed) {
  return action_answer<DevClearResult>("Dev cleaner clear failed: " + failed);
}

// Only the summary carries the refusal; errors stays empty, unlike in m365_clear_failed.
M365ClearResult m365_clear_refused(std::string refusal) { return action_answer<M365ClearResult>(std::move(refusal)); }

DevClearResult dev_clear_refused(std::string refusal) { return action_answer<DevClearResult>(std::move(refusal)); }

}  // namespace velk::care

namespace velk {

template <>
care::CacheToolWorkers& default_service<care::CacheToolWorkers>() {
  // Created on the first call and kept until the program ends, so the returned reference stays
  // usable between commands.
  static care::CacheToolWorkers workers;
  return workers;
}

}  // namespace velk

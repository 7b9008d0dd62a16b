/*
 * Carries out the case commands on top of the case store. The two that write, create_case and
 * append_case_event, hold the store lock from before the first store access until they return, and
 * pass it to each save and append as proof. The reading ones take no lock: they load the whole
 * passport log or the case files and filter, sort and count in memory. Cases and log entries are
 * tied together by two texts, the case id and the device key from device_internal_key, so both
 * must be written the same way each time.
 */
#include "assurance/case_store/case_operations.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <velk/platform/clock.h>

#include "assurance/case_store/case_store.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/base/time.h"

namespace velk::assurance {

namespace {

// The literal is split after \x93 because a hex escape takes in every hex digit that follows:
// joined up, the "5" would become part of the escape.
constexpr std::string_view kStatusReason =
    "Device Assurance Phases 1\xE2\x80\x93"
    "5 + R + V + C \xE2\x80\x94 cases through VELK Verified certificates (Deriro Varuzizo PDF path). "
    "Unavailable \xE2\x89\xA0 0. No wipe / no driver vault.";

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// Oldest first by `at` as text; equal times keep the log's order.
void sort_by_time(std::vector<PassportEvent>& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const PassportEvent& a, const PassportEvent& b) { return a.at < b.at; });
}

}  // namespace

// Maker " Maker ", model "X1" and serial "AB12" give "maker|x1|ab12". Without a serial there is no
// key, since maker and model alone would join different devices of one model. A key already
// present is returned untouched.
std::string device_internal_key(const DeviceIdentity& identity) {
  if (!identity.internalKey.empty()) return identity.internalKey;
  const std::string_view serial = trim_unicode_white_space(identity.serialPublic);
  if (serial.empty()) return {};
  return to_lower_full(trim_unicode_white_space(identity.manufacturer)) + "|" +
         to_lower_full(trim_unicode_white_space(identity.model)) + "|" + to_lower_full(serial);
}

DeviceAssuranceStatus assurance_status() {
  DeviceAssuranceStatus status;
  // The count comes from reading and parsing the case files, so a file that does not read is not
  // counted.
  const std::size_t count = list_all_cases().size();
  status.phase = "C";
  status.reason = std::string(kStatusReason);
  status.storePath = utf8_lossy(path_utf8(device_assurance_root()));
  // Clamps to the 32-bit maximum, as a plain cast would wrap round to a small number.
  status.caseCount = static_cast<std::uint32_t>(
      std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
  return status;
}

Result<DeviceCase> create_case(const CreateCaseRequest& request) {
  // One clock reading serves the id's year, createdAt, updatedAt and the event, so they agree even
  // across a year's end.
  const auto now = platform::clock().wall_now();
  const std::string created = rfc3339_exact(now, false);
  auto lock = lock_store();
  if (!lock) return err(std::move(lock).error());
  auto id = allocate_case_id(*lock, now);
  if (!id) return err(std::move(id).error());

  DeviceCase c;
  c.schemaVersion = 1;
  c.caseId = *id;
  c.createdAt = created;
  c.updatedAt = created;
  c.status = CaseStatus::Draft;
  c.purpose = request.purpose;
  c.technician = request.technician;
  c.organisation = request.organisation;
  c.location = request.location;
  c.sourceReference = request.sourceReference;
  c.notes = request.notes;
  c.identity = request.identity;
  c.identity.internalKey = device_internal_key(request.identity);
  c.assessmentAlgorithmVersion = "1.0.0";
  // The case is saved before its event is logged, so a failed save leaves no "case_created" entry
  // behind.
  if (auto st = save_new_case(*lock, c); !st) return err(st.error());

  PassportEvent event;
  event.schemaVersion = 1;
  event.eventId = new_event_id();
  event.caseId = c.caseId;
  event.deviceKey = c.identity.internalKey;
  event.at = created;
  event.kind = "case_created";
  event.summary = "VELK Case " + c.caseId + " created";
  event.detail = "Purpose: " + std::string(display_label(c.purpose));
  event.operatorName = request.technician;
  if (auto st = append_passport_event(*lock, event); !st) return err(st.error());
  return c;
}

Result<PassportEvent> append_case_event(const AppendEventRequest& request) {
  auto lock = lock_store();
  if (!lock) return err(std::move(lock).error());
  auto c = load_case(request.caseId);
  if (!c) return err(std::move(c).error());
  // Read once the lock is held, so time spent waiting for it is not part of the stamp.
  const std::string at = rfc3339_exact(platform::clock().wall_now(), false);
  PassportEvent event;
  event.kind = trimmed(request.kind);
  if (event.kind.empty()) return err(std::string(kEventKindRequired));
  event.summary = trimmed(request.summary);
  if (event.summary.empty()) return err(std::string(kEventSummaryRequired));
  event.schemaVersion = 1;
  event.eventId = new_event_id();
  event.caseId = request.caseId;
  event.deviceKey = c->identity.internalKey;
  event.at = at;
  event.detail = request.detail;
  // Only a fully empty operator falls back to the case's technician; the text is not trimmed here.
  event.operatorName = request.operatorName.empty() ? c->technician : request.operatorName;
  // Logged first, so updatedAt moves only when the event is in the log.
  if (auto st = append_passport_event(*lock, event); !st) return err(st.error());
  c->updatedAt = at;
  if (auto st = save_case(*lock, *c); !st) return err(st.error());
  return event;
}

Result<std::vector<PassportEvent>> list_case_events(std::string_view case_id) {
  // Loaded only to check it: an unknown case fails instead of giving an empty list.
  if (auto c = load_case(case_id); !c) return err(std::move(c).error());
  std::vector<PassportEvent> events = read_passport_events();
  std::erase_if(events, [&](const PassportEvent& e) { return e.caseId != case_id; });
  sort_by_time(events);
  return events;
}

Result<DevicePassport> device_passport(std::string_view device_key) {
  DevicePassport passport;
  passport.deviceKey = trimmed(device_key);
  if (passport.deviceKey.empty()) return err(std::string(kDeviceKeyRequired));
  passport.events = read_passport_events();
  std::erase_if(passport.events, [&](const PassportEvent& e) { return e.deviceKey != passport.deviceKey; });
  sort_by_time(passport.events);
  for (const PassportEvent& e : passport.events) passport.linkedCaseIds.push_back(e.caseId);
  // Sorting comes first because std::unique drops only neighbouring repeats: B, A, B becomes A, B,
  // B and then A, B.
  std::sort(passport.linkedCaseIds.begin(), passport.linkedCaseIds.end());
  passport.linkedCaseIds.erase(std::unique(passport.linkedCaseIds.begin(), passport.linkedCaseIds.end()),
                               passport.linkedCaseIds.end());
  // The first case in id order that loads supplies the identity. When none does, it stays at its
  // default and the passport is still returned.
  for (const std::string& id : passport.linkedCaseIds) {
    if (auto c = load_case(id)) {
      passport.identity = std::move(c->identity);
      break;
    }
  }
  return passport;
}

}  // namespace velk::assurance

// The case operations behind the case commands: opening a numbered case,
// logging a free event, and reading a case's events and a device's passport.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "assurance/case_model/case_words.h"
#include "assurance/case_model/device_case.h"
#include "assurance/case_model/passport_event.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::assurance {

// What a new case is opened with.
struct CreateCaseRequest {
  CasePurpose purpose{};
  std::string technician;
  std::string organisation;
  std::string location;
  std::string sourceReference;
  std::string notes;
  DeviceIdentity identity;
};

// A free event of the technician's choosing.
struct AppendEventRequest {
  std::string caseId;
  std::string kind;
  std::string summary;
  std::string detail;
  std::string operatorName;
};

// What the workbench offers, where its store lies and how many cases it holds.
struct DeviceAssuranceStatus {
  bool available = true;
  bool featureEnabled = true;
  std::string phase;
  std::string reason;
  std::string storePath;
  std::uint32_t caseCount = 0;
};

// One device's passport: the events that carry its key and the cases they
// belong to.
struct DevicePassport {
  std::string deviceKey;
  DeviceIdentity identity;
  std::vector<PassportEvent> events;
  std::vector<std::string> linkedCaseIds;
};

inline constexpr std::string_view kDeviceKeyRequired = "device_key is required.";
inline constexpr std::string_view kEventKindRequired = "Event kind is required.";
inline constexpr std::string_view kEventSummaryRequired = "Event summary is required.";

// The identity's own internalKey when it has one; else, when the trimmed
// serial is not empty, "manufacturer|model|serial", each trimmed and
// lower-cased by the Unicode rules; else empty.
std::string device_internal_key(const DeviceIdentity& identity);

DeviceAssuranceStatus assurance_status();

// Numbers, saves and logs ("case_created") a new case in "draft".
Result<DeviceCase> create_case(const CreateCaseRequest& request);

// Logs the event to the case, then saves the case with the event's time as
// its updatedAt. Checks, in this order: the case loads, the trimmed kind and
// the trimmed summary are not empty.
Result<PassportEvent> append_case_event(const AppendEventRequest& request);

// The events logged under exactly `case_id`, oldest first (the case must load).
Result<std::vector<PassportEvent>> list_case_events(std::string_view case_id);

// The passport of the device with the trimmed `device_key`.
Result<DevicePassport> device_passport(std::string_view device_key);

}  // namespace velk::assurance

template <>
struct velk::json::RecordShape<velk::assurance::CreateCaseRequest> {
  using T = velk::assurance::CreateCaseRequest;
  static constexpr std::string_view name = "CreateCaseRequest";
  static constexpr bool accepts_array = true;
  static constexpr auto fields =
      std::tuple{field("purpose", &T::purpose),         default_field("technician", &T::technician),
                 default_field("organisation", &T::organisation), default_field("location", &T::location),
                 default_field("sourceReference", &T::sourceReference), default_field("notes", &T::notes),
                 default_field("identity", &T::identity)};
};

template <>
struct velk::json::RecordShape<velk::assurance::AppendEventRequest> {
  using T = velk::assurance::AppendEventRequest;
  static constexpr std::string_view name = "AppendEventRequest";
  static constexpr bool accepts_array = true;
  static constexpr auto fields =
      std::tuple{field("caseId", &T::caseId), field("kind", &T::kind), field("summary", &T::summary),
                 default_field("detail", &T::detail), default_field("operator", &T::operatorName)};
};

template <>
struct velk::json::RecordShape<velk::assurance::DeviceAssuranceStatus> {
  using T = velk::assurance::DeviceAssuranceStatus;
  static constexpr std::string_view name = "DeviceAssuranceStatus";
  static constexpr auto fields =
      std::tuple{field("available", &T::available), field("featureEnabled", &T::featureEnabled),
                 field("phase", &T::phase),         field("reason", &T::reason),
                 field("storePath", &T::storePath), field("caseCount", &T::caseCount)};
};

template <>
struct velk::json::RecordShape<velk::assurance::DevicePassport> {
  using T = velk::assurance::DevicePassport;
  static constexpr std::string_view name = "DevicePassport";
  static constexpr auto fields = std::tuple{field("deviceKey", &T::deviceKey), field("identity", &T::identity),
                                            field("events", &T::events), field("linkedCaseIds", &T::linkedCaseIds)};
};

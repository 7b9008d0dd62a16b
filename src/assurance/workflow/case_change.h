// One change of a stored case, made the way every workflow command makes it:
// the store lock is taken, the case loaded, the time read once, the operator
// resolved, the case changed in memory, saved whole, and the change logged on
// the device passport, all under the one lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "assurance/case_model/device_case.h"
#include "velk/base/result.h"

namespace velk::assurance {

// What a change is made with: the one time of the command (RFC 3339 UTC,
// "+00:00") and who made it.
struct CaseChangeContext {
  std::string now;
  std::string operatorName;
};

// The passport event's own texts; the rest of the event comes from the case
// and the context.
struct CaseEventText {
  std::string kind;
  std::string summary;
  std::string detail;
  bool operator==(const CaseEventText&) const = default;
};

// Changes the case in memory and names the event, or refuses with a text. A
// refusing edit leaves the case untouched.
using CaseEdit = std::function<Result<CaseEventText>(DeviceCase&, const CaseChangeContext&)>;

// The current time as the case records write it: UTC with "+00:00", a
// fraction of 3, 6 or 9 digits only when it is not zero.
std::string case_time_now();

// The request's operator trimmed of white space, or the case's technician
// when that leaves nothing.
std::string resolve_operator(std::string_view request_operator, const DeviceCase& device_case);

// Holds the store lock (the store's busy text when it cannot be had) from
// loading the case to appending its event. The edit's refusal stores
// nothing. On success the case's updatedAt becomes the change's time, the
// case is saved and then the event appended; a failed append answers its
// error with the case already saved.
Result<DeviceCase> change_case(std::string_view case_id, std::string_view request_operator, const CaseEdit& edit);

}  // namespace velk::assurance

// One workflow step on a stored case: the shared store change (lock, load,
// change, save, log) with the time read once, the operator resolved, the
// case's updatedAt set and one passport event of the step's own texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assurance/case_model/device_case.h"
#include "assurance/case_store/case_change.h"
#include "assurance/case_store/case_store.h"
#include "velk/base/result.h"
#include "velk/base/text.h"

namespace velk::assurance {

// What a step is made with: the one time of the command (RFC 3339 UTC,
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

// The request's operator trimmed of white space, or the case's technician
// when that leaves nothing.
inline std::string resolve_operator(std::string_view request_operator, const DeviceCase& device_case) {
  const std::string_view trimmed = trim_white_space(request_operator);
  return trimmed.empty() ? device_case.technician : std::string(trimmed);
}

// Runs `edit(case, context)` -> Result<CaseEventText> inside change_case. A
// refusing edit stores nothing; otherwise the case, with updatedAt = the
// step's time, is saved and then its event appended (a failed append
// answers its error with the case already saved).
template <class Edit>
Result<DeviceCase> run_case_step(std::string_view case_id, std::string_view request_operator, Edit&& edit) {
  return change_case(case_id, [&](const StoreLock&, DeviceCase& c) -> Result<std::vector<PassportEvent>> {
    const CaseChangeContext context{clock_reading(), resolve_operator(request_operator, c)};
    Result<CaseEventText> text = edit(c, context);
    if (!text) return err(std::move(text).error());
    c.updatedAt = context.now;
    std::vector<PassportEvent> events;
    events.push_back(case_event(c, context.now, std::move(text->kind), std::move(text->summary),
                                std::move(text->detail), context.operatorName));
    return events;
  });
}

}  // namespace velk::assurance

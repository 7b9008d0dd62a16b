/*
 * Runs a caller's edit on one stored case and logs the result as a passport event. The edit works
 * on an in-memory copy, so an error before the save leaves the store as it was. Both writes are
 * handed the same lock, which is released only when change_case returns.
 */
#include "assurance/workflow/case_change.h"

#include <utility>

#include <velk/platform/clock.h>

#include "assurance/case_model/passport_event.h"
#include "assurance/case_store/case_store.h"
#include "velk/base/text.h"
#include "velk/base/time.h"

namespace velk::assurance {

std::string case_time_now() { return rfc3339_exact(platform::clock().wall_now(), false); }

std::string resolve_operator(std::string_view request_operator, const DeviceCase& device_case) {
  const std::string_view trimmed = trim_white_space(request_operator);
  return trimmed.empty() ? device_case.technician : std::string(trimmed);
}

Result<DeviceCase> change_case(std::string_view case_id, std::string_view request_operator, const CaseEdit& edit) {
  auto lock = lock_store();
  if (!lock) return err(std::move(lock).error());
  auto loaded = load_case(case_id);
  if (!loaded) return err(std::move(loaded).error());
  DeviceCase changed = std::move(*loaded);

  // Built after the load because the fallback operator is the loaded case's technician. The edit,
  // updatedAt and the event share this one time, so their stamps agree.
  const CaseChangeContext context{case_time_now(), resolve_operator(request_operator, changed)};
  auto text = edit(changed, context);
  if (!text) return err(std::move(text).error());

  // Set after the edit, so it replaces any updatedAt the edit wrote.
  changed.updatedAt = context.now;
  if (auto saved = save_case(*lock, changed); !saved) return err(saved.error());

  PassportEvent event;
  event.schemaVersion = 1;
  event.eventId = new_event_id();
  event.caseId = changed.caseId;
  event.deviceKey = changed.identity.internalKey;
  event.at = context.now;
  event.kind = std::move(text->kind);
  event.summary = std::move(text->summary);
  event.detail = std::move(text->detail);
  event.operatorName = context.operatorName;
  if (auto appended = append_passport_event(*lock, event); !appended) return err(appended.error());
  return changed;
}

}  // namespace velk::assurance

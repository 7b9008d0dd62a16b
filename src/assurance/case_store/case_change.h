// The shape every step that changes a case shares: store lock, load,
// change, save, log.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velk/platform/clock.h>

#include "assurance/case_store/case_store.h"
#include "velk/base/result.h"
#include "velk/base/time.h"

namespace velk::assurance {

// The current UTC time as the case records write it.
inline std::string clock_reading() { return rfc3339_exact(platform::clock().wall_now(), false); }

// Holds the store lock while the case named `case_id` is loaded, changed by
// `change(lock, case)` (which answers the events to log, or a failure that
// leaves the case unsaved), saved, and its events appended in order, each
// with a new event id.
template <class Change>
Result<DeviceCase> change_case(std::string_view case_id, Change&& change) {
  auto lock = lock_store();
  if (!lock) return err(std::move(lock).error());
  auto loaded = load_case(case_id);
  if (!loaded) return err(std::move(loaded).error());
  DeviceCase c = std::move(*loaded);
  Result<std::vector<PassportEvent>> events = change(std::as_const(*lock), c);
  if (!events) return err(std::move(events).error());
  if (auto st = save_case(*lock, c); !st) return err(st.error());
  for (PassportEvent& e : *events) {
    e.eventId = new_event_id();
    if (auto st = append_passport_event(*lock, e); !st) return err(st.error());
  }
  return c;
}

}  // namespace velk::assurance

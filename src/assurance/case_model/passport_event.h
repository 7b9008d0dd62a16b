// One step in the life of a device, one compact line of the passport log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::assurance {

struct PassportEvent {
  std::uint32_t schemaVersion = 1;
  std::string eventId;
  std::string caseId;
  std::string deviceKey;  // the case identity's internalKey; empty: no passport
  std::string at;
  std::string kind;
  std::string summary;
  std::string detail;
  std::string operatorName;  // JSON key "operator"
  bool operator==(const PassportEvent&) const = default;
};

// The event as one compact JSON object, without the line feed.
std::string serialize_passport_event(const PassportEvent& event);
// One line of the log (without its line feed). A line that fails here is
// skipped by the log's readers.
velk::Result<PassportEvent> deserialize_passport_event(std::string_view line);

}  // namespace velk::assurance

template <>
struct velk::json::RecordShape<velk::assurance::PassportEvent> {
  using T = velk::assurance::PassportEvent;
  static constexpr std::string_view name = "PassportEvent";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("schemaVersion", &T::schemaVersion),
                                            field("eventId", &T::eventId),
                                            field("caseId", &T::caseId),
                                            default_field("deviceKey", &T::deviceKey),
                                            field("at", &T::at),
                                            field("kind", &T::kind),
                                            field("summary", &T::summary),
                                            default_field("detail", &T::detail),
                                            default_field("operator", &T::operatorName)};
};

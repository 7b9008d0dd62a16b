/*
 * Binds the JSON templates to the case, identity and passport-event records. Cases and events are
 * read from whole texts, an identity from an already parsed value, and parse failures come back in
 * the Result. Only the case also has the indented store form.
 */
#include "assurance/case_model/case_json.h"
#include "assurance/case_model/device_case.h"
#include "assurance/case_model/passport_event.h"

namespace velk::assurance {

velk::Result<DeviceCase> deserialize_device_case(std::string_view text) { return read_json_text<DeviceCase>(text); }
std::string serialize_device_case_pretty(const DeviceCase& c) { return store_json(c); }
std::string serialize_device_case(const DeviceCase& c) { return compact_json(c); }

std::string serialize_device_identity(const DeviceIdentity& identity) { return compact_json(identity); }
velk::Result<DeviceIdentity> deserialize_device_identity(const velk::json::Value& v) {
  return read_json_value<DeviceIdentity>(v);
}

std::string serialize_passport_event(const PassportEvent& event) { return compact_json(event); }
velk::Result<PassportEvent> deserialize_passport_event(std::string_view line) {
  return read_json_text<PassportEvent>(line);
}

}  // namespace velk::assurance

#include "posture/security_posture/security_posture.h"

#include <fmt/format.h>

namespace velk::posture {

namespace {

Result<DefenderRow> read_defender_row(const JsonValue& v, DefenderRowForm form) {
  if (form == DefenderRowForm::WithAction) return json::decode<DefenderRow>(v);
  auto row = json::decode<detail::DefenderHistoryRow>(v);
  if (!row) return err(row.error());
  return DefenderRow{std::move(row->threat_name), std::move(row->resources), std::nullopt,
                     std::move(row->initial_detection)};
}

}  // namespace

Result<DefenderQuery> defender_query_from_json(const JsonValue& value, DefenderRowForm form) {
  DefenderQuery q;
  const JsonValue* rows = &value;
  if (value.is_object()) {
    if (const JsonValue* e = value.find("Error"); e && e->is_string() && !e->as_string().empty()) {
      q.error = e->as_string();
      return q;
    }
    rows = value.find("Rows");
    if (rows == nullptr) {
      // A lone row, as ConvertTo-Json prints a one-element pipeline.
      if (value.find("ThreatName") == nullptr) return err(std::string("detection query answered no rows"));
      rows = &value;
    }
  }
  auto take = [&](const JsonValue& v) -> Status {
    auto row = read_defender_row(v, form);
    if (!row) return err(row.error());
    q.rows.push_back(std::move(*row));
    return {};
  };
  if (rows->is_array()) {
    for (const JsonValue& v : rows->as_array())
      if (auto st = take(v); !st) return err(st.error());
  } else if (rows->is_object()) {
    if (auto st = take(*rows); !st) return err(st.error());
  } else if (!rows->is_null()) {
    return err(std::string("detection rows are not a list"));
  }
  return q;
}

std::vector<ThreatHit> defender_detections_read(const std::vector<DefenderRow>& rows, std::uint64_t& counter) {
  std::vector<ThreatHit> hits;
  for (const DefenderRow& row : rows) {
    if (!row.threat_name || row.threat_name->empty()) continue;
    ThreatHit h;
    h.id = fmt::format("defender-{}", next_hit_number(counter));
    h.path = row.resources && !row.resources->empty() ? *row.resources : std::string("(no resource path)");
    h.family = *row.threat_name;
    h.severity = "high";
    h.engine = "defender";
    h.rule = "Get-MpThreatDetection";
    h.detail = fmt::format("Detection: {}. Action recorded: {}. First seen: {}.", *row.threat_name,
                           row.action.value_or("\u2014"), row.initial_detection.value_or("\u2014"));
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace velk::posture

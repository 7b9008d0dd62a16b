/*
 * Serialises a progress row through its RecordShape, into a caller's writer or as a standalone
 * compact string.
 */
#include "maintenance/field_care/step_row.h"

namespace velk::maintenance {

void write_step_row(const StepRow& row, json::Writer& w) { json::write(w, row); }

std::string step_row_json(const StepRow& row) {
  json::Writer w(json::Writer::Style::Compact);
  write_step_row(row, w);
  return w.take();
}

}  // namespace velk::maintenance

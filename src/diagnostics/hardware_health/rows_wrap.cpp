/*
 * Finds the row list in a script's envelope without decoding the rows. rows_envelope_list steps a
 * cursor through the members with rows_envelope_next_field and goes on after a match, which is how
 * a second "Rows" is noticed. The pointer it returns refers into the envelope, so the envelope
 * must outlive it.
 */
#include "diagnostics/hardware_health/rows_wrap.h"

namespace velk::diagnostics {

RowsEnvelopeField rows_envelope_next_field(RowsEnvelopeCursor& cursor, const json::Value*& value) {
  value = nullptr;
  if (cursor.members == nullptr || cursor.next >= cursor.members->size()) return RowsEnvelopeField::End;
  const json::Member& member = (*cursor.members)[cursor.next++];
  value = &member.second;
  return member.first == kRowsKey ? RowsEnvelopeField::Rows : RowsEnvelopeField::Skip;
}

Result<const json::Array*> rows_envelope_list(const json::Value& envelope) {
  if (!envelope.is_object()) return err(json::invalid_type(envelope, "struct RowsWrap"));
  RowsEnvelopeCursor cursor{&envelope.as_object(), 0};
  const json::Value* rows = nullptr;
  const json::Value* value = nullptr;
  for (RowsEnvelopeField f; (f = rows_envelope_next_field(cursor, value)) != RowsEnvelopeField::End;) {
    if (f != RowsEnvelopeField::Rows) continue;
    // A repeat is refused before the type of either value is looked at.
    if (rows != nullptr) return err(json::duplicate_field(kRowsKey));
    rows = value;
  }
  if (rows == nullptr) return err(json::missing_field(kRowsKey));
  if (!rows->is_array()) return err(json::invalid_type(*rows, "a sequence"));
  return &rows->as_array();
}

}  // namespace velk::diagnostics

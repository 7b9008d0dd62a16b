// The {"Rows": [...]} envelope in which row-producing scripts print their
// rows, and the one reader every caller of such a script goes through.
//
// The member name is compared exactly, case included; other members are
// skipped; an envelope without "Rows", or with "Rows" twice, does not decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shell/process_runner/powershell_runner.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/value.h"
#include "velk/base/result.h"

namespace velk::diagnostics {

inline constexpr std::string_view kRowsKey = "Rows";

template <class Row>
struct RowsWrap {
  std::vector<Row> Rows;  // NOLINT: the script's own member name
  bool operator==(const RowsWrap&) const = default;
};

// What the next member of an envelope is.
enum class RowsEnvelopeField : std::uint8_t {
  Rows,  // the member "Rows": its value is the row list
  Skip,  // another member: its value is not read
  End,   // the object has no further member
};

// A position among the members of one envelope object.
struct RowsEnvelopeCursor {
  const json::Object* members = nullptr;
  std::size_t next = 0;
};

// The key step of the reader: looks at the next member, moves past it and
// says what it was. At Rows (and Skip) `value` is the member's value.
RowsEnvelopeField rows_envelope_next_field(RowsEnvelopeCursor& cursor, const json::Value*& value);

// The row list of an envelope, not yet decoded: the error texts of the
// record codec ("invalid type: …, expected struct RowsWrap", "duplicate
// field `Rows`", "missing field `Rows`").
Result<const json::Array*> rows_envelope_list(const json::Value& envelope);

// The envelope with each row read as Row by the record codec; the first
// row Row refuses fails the whole envelope.
template <class Row>
Result<RowsWrap<Row>> decode_rows_wrap(const json::Value& envelope) {
  auto list = rows_envelope_list(envelope);
  if (!list) return Err{list.error()};
  RowsWrap<Row> out;
  out.Rows.reserve((*list)->size());
  for (const json::Value& item : **list) {
    auto row = json::decode<Row>(item);
    if (!row) return Err{row.error()};
    out.Rows.push_back(std::move(row).value());
  }
  return out;
}

// A script's answer read straight into its envelope: a runner failure passes
// unchanged; an answer that is not an envelope of Row fails with the
// runner's JSON-parse failure text.
template <class Row>
Result<RowsWrap<Row>> powershell_rows(const Result<JsonValue>& answer) {
  if (!answer) return Err{answer.error()};
  auto wrap = decode_rows_wrap<Row>(*answer);
  if (!wrap) return err(powershell_parse_failure(wrap.error(), powershell_compact_text(*answer)));
  return std::move(wrap).value();
}

}  // namespace velk::diagnostics

// Strict JSON parser producing a Value.
#pragma once

#include <string_view>

#include "velk/base/json/value.h"
#include "velk/base/result.h"

namespace velk::json {

// Deepest nesting of arrays and objects that parse() accepts.
inline constexpr int kMaxDepth = 128;

// Parses exactly one JSON document (RFC 8259), white space around it allowed.
// Refuses, with an error text naming the line and column: invalid UTF-8 (also
// lone surrogates in \u escapes), nesting deeper than kMaxDepth, truncated
// documents, anything after the document, a byte-order mark, and integers too
// large for a 64-bit integer or floats too large for a double. Never crashes on
// any byte sequence; memory stays proportional to the input.
velk::Result<Value> parse(std::string_view text);

}  // namespace velk::json

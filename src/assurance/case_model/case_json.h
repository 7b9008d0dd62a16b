// The two JSON forms of the device-assurance records, both from a record's one
// declaration: the compact form of command results (no white space) and the
// store form of the case files (two spaces a level, ": " after a key, no line
// feed after the last brace). Reading from a file's text adds the position of
// the problem (" at line L column C") to the codec's error text.
#pragma once

#include <string>
#include <string_view>

#include "velk/base/json/codec.h"
#include "velk/base/json/value.h"
#include "velk/base/result.h"

namespace velk::assurance {

template <class T>
std::string compact_json(const T& record) {
  return velk::json::encode(record);
}

template <class T>
std::string store_json(const T& record) {
  return velk::json::encode_pretty(record);
}

// A record from a JSON value already parsed (a command argument).
template <class T>
velk::Result<T> read_json_value(const velk::json::Value& v) {
  return velk::json::decode<T>(v);
}

// A record from the whole text of a file or a line: white space may surround
// the one JSON value, nothing else may follow it.
template <class T>
velk::Result<T> read_json_text(std::string_view text) {
  return velk::json::decode_text_located<T>(text);
}

}  // namespace velk::assurance

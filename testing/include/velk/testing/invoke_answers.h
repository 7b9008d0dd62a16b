// velk-invoke's lines for the test programs that link the record codec: texts
// quoted into a command's arguments, and the worded answers ("ok {…}",
// "err \"…\"", see invoke_answer_word) read back as JSON.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/base/json/writer.h"

namespace velk::testing {

// `s` as a JSON string, quotes included.
inline std::string json_quoted(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// The JSON after the answer's word; a null value when it does not parse.
inline json::Value worded_json(const std::string& worded) {
  auto v = json::parse(worded.substr(worded.find(' ') + 1));
  return v ? std::move(*v) : json::Value();
}

}  // namespace velk::testing

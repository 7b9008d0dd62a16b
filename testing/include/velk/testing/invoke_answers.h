// velk-invoke's worded answers ("ok {…}", "err \"…\"", see invoke_answer_word)
// read back as JSON, for the test programs that link the record codec.
#pragma once

#include <string>
#include <utility>

#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"

namespace velk::testing {

// The JSON after the answer's word; a null value when it does not parse.
inline json::Value worded_json(const std::string& worded) {
  auto v = json::parse(worded.substr(worded.find(' ') + 1));
  return v ? std::move(*v) : json::Value();
}

}  // namespace velk::testing

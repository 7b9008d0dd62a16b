/*
 * Builds arrays and objects from lists and finds members by a linear scan.
 */
#include "velk/base/json/value.h"

namespace velk::json {

Value Value::array(std::initializer_list<Value> items) { return Value(Array(items)); }

Value Value::object(std::initializer_list<Member> members) { return Value(Object(members)); }

const Value* Value::find(std::string_view key) const {
  if (const Object* o = std::get_if<Object>(&v_)) {
    for (const Member& m : *o) {
      if (m.first == key) return &m.second;
    }
  }
  return nullptr;
}

// Differs from find only for repeated keys: with "a" as 1 and then 2, find gives 1 and this gives
// 2.
const Value* Value::find_last(std::string_view key) const {
  if (const Object* o = std::get_if<Object>(&v_)) {
    for (auto it = o->rbegin(); it != o->rend(); ++it) {
      if (it->first == key) return &it->second;
    }
  }
  return nullptr;
}

// Member order counts, as the stored sequences are compared.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace velk::json

// Packs built in the test: one small rule at a time over the built-in
// allow-lists, edited as JSON values.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"
#include "velk/behavior/pack.h"

namespace velk::behavior::testing {

// Replaces the first member with this key in place, so member order is kept, and appends a new
// member when there is none. The value must be an object.
inline void set(json::Value& object, std::string_view key, json::Value value) {
  for (json::Member& m : object.as_object()) {
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  }
  object.as_object().emplace_back(std::string(key), std::move(value));
}

// Removes every member with the key; a missing key leaves the object as it was.
inline void erase(json::Value& object, std::string_view key) {
  std::erase_if(object.as_object(), [&](const json::Member& m) { return m.first == key; });
}

inline json::Value builtin_pack_value() {
  auto v = json::parse(builtin_behavior_pack());
  EXPECT_TRUE(v.ok());
  return *v;
}

// A high/high kill_quarantine rule on file_write events, 50 points.
inline json::Value rule(std::string id, json::Value when = json::Value::object({{"kind", "file_write"}})) {
  // The id and the condition are the parts that vary; tests change other members afterwards with
  // set. A min_hits of 1 lets a single matching event reach the tally.
  return json::Value::object({{"id", std::move(id)},
                              {"explanation", "test rule"},
                              {"severity", "high"},
                              {"confidence", "high"},
                              {"response", "kill_quarantine"},
                              {"technique", "T0000"},
                              {"allowlist_mode", "none"},
                              {"min_hits", 1},
                              {"points", 50},
                              {"when", std::move(when)}});
}

// The allow-list is copied from the built-in pack, so allow-list modes see real entries while the
// rules are the caller's alone. One default rule is worth 50 points against an alert_score of 40.
inline json::Value pack(std::vector<json::Value> rules) {
  json::Value p = json::Value::object({{"generation", 7},
                                       {"window_ms", 10000},
                                       {"max_events", 100},
                                       {"max_nodes", 100},
                                       {"alert_score", 40},
                                       {"high_score", 80}});
  set(p, "allowlist", *builtin_pack_value().find("allowlist"));
  set(p, "rules", json::Value(json::Array(std::move(rules))));
  return p;
}

// Success gives a marker text instead of an empty string, so a comparison with an expected error
// shows plainly that the pack loaded.
inline std::string load_error(const json::Value& p) {
  auto e = behavior_pack_load(json::encode(p));
  return e.ok() ? std::string("<loaded>") : e.error();
}

// A pack that does not load marks the test as failed but still returns a default engine, because a
// function with a return value cannot use the fatal assertions.
inline BehaviorEngine load(const json::Value& p) {
  auto e = behavior_pack_load(json::encode(p));
  if (!e.ok()) ADD_FAILURE() << e.error();
  return e.ok() ? std::move(*e) : BehaviorEngine{};
}

}  // namespace velk::behavior::testing

// Registry double: an in-memory store that a test fills with any bytes
// (also malformed ones), that records every call and can be told to fail
// writes.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <velk/platform/registry.h>

#include "velk/base/strings.h"

namespace velk::platform::testing {

// Keeps registry values in maps whose lookup keys are folded to lower case, so differently cased
// spellings reach the same entry. Tests fill the store through the put functions, which are
// neither recorded nor subject to the write failure; code under test goes through the overrides,
// which record each call before answering. One mutex guards all the state.
class FakeRegistry : public Registry {
 public:
  struct Call {
    std::string op;  // "query", "set", "delete", "names", "exists"
    RegistryRoot root;
    std::string key;
    std::string name;
  };

  void put(RegistryRoot root, std::string_view key, std::string_view name, RegistryValue value) {
    std::lock_guard<std::mutex> g(mu_);
    // Only this exact key is registered, not its parents: after a put under "A\\B", key_exists for
    // "A" is still false.
    keys_.insert({root, fold(key)});
    // try_emplace leaves an existing name alone, so writing "PATH" over "Path" replaces the value
    // while value_names() still reports "Path".
    names_.try_emplace(slot(root, key, name), name);
    values_[slot(root, key, name)] = std::move(value);
  }
  // A key without values.
  void put_key(RegistryRoot root, std::string_view key) {
    std::lock_guard<std::mutex> g(mu_);
    keys_.insert({root, fold(key)});
  }
  void put_string(RegistryRoot root, std::string_view key, std::string_view name, std::string_view utf8) {
    // Takes no lock here because put() locks the mutex, which is not recursive.
    put(root, key, name, registry_string_value(utf8));
  }
  // Every later set/delete fails with this text (empty turns it off).
  void fail_writes(std::string error) {
    std::lock_guard<std::mutex> g(mu_);
    write_error_ = std::move(error);
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

  std::optional<RegistryValue> query_value(RegistryRoot root, std::string_view key,
                                           std::string_view name) const override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back({"query", root, std::string(key), std::string(name)});
    auto it = values_.find(slot(root, key, name));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  RegistryStatus set_value(RegistryRoot root, std::string_view key, std::string_view name,
                           const RegistryValue& value) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back({"set", root, std::string(key), std::string(name)});
    // Checked after the call is recorded and before anything changes, so a failed write shows in
    // calls() but leaves the store as it was.
    if (!write_error_.empty()) return {RegistryStatus::Code::Failed, write_error_};
    keys_.insert({root, fold(key)});
    names_.try_emplace(slot(root, key, name), name);
    values_[slot(root, key, name)] = value;
    return {};
  }
  RegistryStatus delete_value(RegistryRoot root, std::string_view key, std::string_view name) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back({"delete", root, std::string(key), std::string(name)});
    if (!write_error_.empty()) return {RegistryStatus::Code::Failed, write_error_};
    // The stored spelling goes together with the value; a later write of the same name then sets a
    // new spelling. The key itself stays, so key_exists() remains true even when its last value is
    // deleted.
    names_.erase(slot(root, key, name));
    if (values_.erase(slot(root, key, name)) == 0) return {RegistryStatus::Code::NotFound, {}};
    return {};
  }
  std::vector<std::string> value_names(RegistryRoot root, std::string_view key) const override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back({"names", root, std::string(key), {}});
    std::vector<std::string> out;
    for (const auto& [k, v] : values_) {
      // Names come out in the order of their folded form, not the order of writing. at() relies on
      // each slot in values_ also being in names_, which the write and delete paths maintain by
      // changing both under one lock.
      if (std::get<0>(k) == root && std::get<1>(k) == fold(key)) out.push_back(names_.at(k));
    }
    return out;
  }
  bool key_exists(RegistryRoot root, std::string_view key) const override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back({"exists", root, std::string(key), {}});
    return keys_.count({root, fold(key)}) != 0;
  }

 private:
  using Slot = std::tuple<RegistryRoot, std::string, std::string>;
  static std::string fold(std::string_view s) { return to_lower_ascii(s); }
  static Slot slot(RegistryRoot root, std::string_view key, std::string_view name) {
    return {root, fold(key), fold(name)};
  }

  mutable std::mutex mu_;
  std::map<Slot, RegistryValue> values_;
  std::map<Slot, std::string> names_;  // each value's name as first written
  std::set<std::pair<RegistryRoot, std::string>> keys_;
  mutable std::vector<Call> calls_;
  std::string write_error_;
};

}  // namespace velk::platform::testing

// Environment variables changed for one test and put back afterwards, in
// reverse order, when the object goes. Tests change the environment only
// through this.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value`, or unsets it when `value` is nothing.
  ScopedEnv(const std::string& name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

  // The variable's value now, or nothing when it is not set.
  static std::optional<std::string> current(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velk::testing

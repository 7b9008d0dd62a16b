// The Windows registry: values under a root and a backslash-separated key
// path. Key paths and value names compare without regard to ASCII letter case,
// as the registry does. Value data are the bytes the registry stores: REG_SZ
// and REG_EXPAND_SZ are UTF-16LE with a terminating NUL, REG_DWORD is 4
// little-endian bytes, and so on.
//
// On this machine the store is a per-user JSON file under the AppData folder
// (VELK/registry.json), rewritten atomically under a lock file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/platform/facility.h"

namespace velk::platform {

enum class RegistryRoot { LocalMachine, CurrentUser };

// The registry's own type numbers.
enum class RegistryType : std::uint32_t {
  None = 0,
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ
  Binary = 3,        // REG_BINARY
  Dword = 4,         // REG_DWORD
  MultiString = 7,   // REG_MULTI_SZ
  Qword = 11,        // REG_QWORD
};

struct RegistryValue {
  RegistryType type = RegistryType::None;
  std::vector<std::uint8_t> data;
  bool operator==(const RegistryValue&) const = default;
};

struct RegistryStatus {
  enum class Code { Ok, NotFound, Failed };
  Code code = Code::Ok;
  std::string error;  // for Failed
  bool ok() const { return code == Code::Ok; }
  bool not_found() const { return code == Code::NotFound; }
};

class Registry {
 public:
  virtual ~Registry() = default;
  // The value, or nullopt when the key cannot be opened for reading or holds
  // no such value.
  virtual std::optional<RegistryValue> query_value(RegistryRoot root, std::string_view key,
                                                   std::string_view name) const = 0;
  // Creates the key when missing and sets the value.
  virtual RegistryStatus set_value(RegistryRoot root, std::string_view key, std::string_view name,
                                   const RegistryValue& value) = 0;
  // NotFound when there was no such value.
  virtual RegistryStatus delete_value(RegistryRoot root, std::string_view key, std::string_view name) = 0;
  // Names of the values under the key (empty when the key is missing).
  virtual std::vector<std::string> value_names(RegistryRoot root, std::string_view key) const = 0;
  // Whether the key exists (it can be opened for reading), with or without
  // values.
  virtual bool key_exists(RegistryRoot root, std::string_view key) const = 0;
};

inline Registry& registry() { return current<Registry>(); }

// "HKEY_LOCAL_MACHINE" / "HKEY_CURRENT_USER".
std::string_view registry_root_name(RegistryRoot root);

// A REG_SZ value holding `utf8` as UTF-16LE with its terminating NUL.
RegistryValue registry_string_value(std::string_view utf8);

// ASCII-case-insensitive equality of key paths and value names.
bool registry_name_equal(std::string_view a, std::string_view b);

}  // namespace velk::platform

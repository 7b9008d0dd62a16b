// The pure text rules of the registry and named-object facilities, shared by
// every build of the platform layer so that both sides name and compare alike.
#include <string>
#include <string_view>

#include "velk/base/hex.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/named_objects.h"
#include "velk/platform/registry.h"

namespace velk::platform {

std::string_view registry_root_name(RegistryRoot root) {
  return root == RegistryRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

bool registry_name_equal(std::string_view a, std::string_view b) { return equals_ignore_ascii_case(a, b); }

RegistryValue registry_string_value(std::string_view utf8) {
  // UTF-16LE with its terminating NUL; each byte of an ill-formed sequence
  // becomes U+FFFD.
  const std::string units = utf8_to_utf16le_bytes(utf8, IllFormedUtf8::ReplaceEachByte);
  RegistryValue v{RegistryType::String, std::vector<std::uint8_t>(units.begin(), units.end())};
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

std::string named_object_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (is_ascii_alnum(c) || c == '.' || c == '-') {
      out.push_back(c);
    } else {
      out.push_back('_');
      append_hex(out, static_cast<std::uint8_t>(c), HexCase::Upper);
    }
  }
  return out;
}

}  // namespace velk::platform

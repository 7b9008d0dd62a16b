// The pure text rules of the registry and named-object facilities, shared by
// every build of the platform layer so that both sides name and compare alike.
#include <string>
#include <string_view>

#include "velk/platform/named_objects.h"
#include "velk/platform/registry.h"

namespace velk::platform {
namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view registry_root_name(RegistryRoot root) {
  return root == RegistryRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

bool registry_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

RegistryValue registry_string_value(std::string_view utf8) {
  // UTF-8 to UTF-16LE; an ill-formed byte becomes U+FFFD.
  RegistryValue v{RegistryType::String, {}};
  auto put = [&](char32_t unit) {
    v.data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    v.data.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  auto put_cp = [&](char32_t cp) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  };
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<unsigned char>(utf8[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len != 0 && i + len <= utf8.size();
    for (std::size_t j = 1; ok && j < len; ++j) {
      auto c = static_cast<unsigned char>(utf8[i + j]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      put_cp(cp);
      i += len;
    } else {
      put_cp(0xFFFD);
      ++i;
    }
  }
  put(0);
  return v;
}

std::string named_object_file_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace velk::platform

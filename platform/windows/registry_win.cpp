// The registry itself: RegOpenKeyExW / RegQueryValueExW / RegCreateKeyExW /
// RegSetValueExW / RegDeleteValueW / RegEnumValueW, in the 64-bit view.
#include "win_text.h"

#include <vector>

#include "velk/platform/registry.h"

namespace velk::platform {
namespace {

// Limit of 64 MiB on a value's data: a write above it is refused before a key is touched, and a
// read gives up when the reported size exceeds it.
constexpr DWORD kMaxValueBytes = 64u << 20;

HKEY root_key(RegistryRoot root) { return root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }


// Owns one opened key and closes it on every return path of the methods below. Copying is off
// because two owners would close the same handle twice.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (k_ != nullptr) ::RegCloseKey(k_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Meant for one open or create call per object: a second would overwrite the held handle without
  // closing it.
  HKEY* out() { return &k_; }
  HKEY get() const { return k_; }

 private:
  HKEY k_ = nullptr;
};

// Registry calls return their error code instead of setting the thread's last error, so the code
// is passed in here.
RegistryStatus failed(const char* call, LONG rc) {
  return {RegistryStatus::Code::Failed, std::string(call) + ": " + win::os_error_text(static_cast<DWORD>(rc))};
}

class WinRegistry final : public Registry {
 public:
  // A missing key, a missing value and a refused access all give nullopt; the caller can't tell
  // them apart.
  std::optional<RegistryValue> query_value(RegistryRoot root, std::string_view key,
                                           std::string_view name) const override {
    Key k;
    if (::RegOpenKeyExW(root_key(root), win::widen(key).c_str(), 0, KEY_QUERY_VALUE, k.out()) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    const std::wstring wname = win::widen(name);
    std::vector<std::uint8_t> data(256);
    for (;;) {
      DWORD type = 0;
      DWORD size = static_cast<DWORD>(data.size());
      const LONG rc = ::RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, data.data(), &size);
      if (rc == ERROR_SUCCESS) {
        // The buffer may be longer than the value, so it is cut to the size the call reported.
        data.resize(size);
        return RegistryValue{static_cast<RegistryType>(type), std::move(data)};
      }
      // The value can grow between two calls: ask again with the new size.
      if (rc != ERROR_MORE_DATA || size > kMaxValueBytes) return std::nullopt;
      // A 1000-byte value fails with the first 256 bytes of room, reports 1000 and fits on the
      // next pass. Doubling covers a reported size that is no larger than the buffer, so each
      // retry has more room.
      data.resize(size > data.size() ? size : data.size() * 2);
    }
  }

  RegistryStatus set_value(RegistryRoot root, std::string_view key, std::string_view name,
                           const RegistryValue& value) override {
    if (value.data.size() > kMaxValueBytes) return {RegistryStatus::Code::Failed, "value too large"};
    Key k;
    // Opens the key or creates it when missing, so a caller need not prepare it.
    LONG rc = ::RegCreateKeyExW(root_key(root), win::widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_SET_VALUE, nullptr, k.out(), nullptr);
    if (rc != ERROR_SUCCESS) return failed("RegCreateKeyExW", rc);
    rc = ::RegSetValueExW(k.get(), win::widen(name).c_str(), 0, static_cast<DWORD>(value.type),
                          value.data.empty() ? nullptr : value.data.data(), static_cast<DWORD>(value.data.size()));
    if (rc != ERROR_SUCCESS) return failed("RegSetValueExW", rc);
    return {};
  }

  RegistryStatus delete_value(RegistryRoot root, std::string_view key, std::string_view name) override {
    Key k;
    LONG rc = ::RegOpenKeyExW(root_key(root), win::widen(key).c_str(), 0, KEY_SET_VALUE, k.out());
    // A missing key and, further down, a missing value both count as NotFound, which lets a caller
    // treat "already gone" apart from a real failure.
    if (rc == ERROR_FILE_NOT_FOUND) return {RegistryStatus::Code::NotFound, {}};
    if (rc != ERROR_SUCCESS) return failed("RegOpenKeyExW", rc);
    rc = ::RegDeleteValueW(k.get(), win::widen(name).c_str());
    if (rc == ERROR_FILE_NOT_FOUND) return {RegistryStatus::Code::NotFound, {}};
    if (rc != ERROR_SUCCESS) return failed("RegDeleteValueW", rc);
    return {};
  }

  std::vector<std::string> value_names(RegistryRoot root, std::string_view key) const override {
    std::vector<std::string> out;
    Key k;
    if (::RegOpenKeyExW(root_key(root), win::widen(key).c_str(), 0, KEY_QUERY_VALUE, k.out()) != ERROR_SUCCESS) {
      return out;
    }
    DWORD count = 0, longest = 0;
    if (::RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longest, nullptr,
                           nullptr, nullptr) != ERROR_SUCCESS) {
      return out;
    }
    // The reported longest name leaves out the terminator, but the enumeration needs room for it:
    // a longest name of 12 characters takes a buffer of 13.
    std::wstring buf(static_cast<std::size_t>(longest) + 1, L'\0');
    for (DWORD i = 0;; ++i) {
      DWORD len = static_cast<DWORD>(buf.size());
      const LONG rc = ::RegEnumValueW(k.get(), i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_MORE_DATA) {  // a longer name was added meanwhile
        buf.resize(buf.size() * 2);
        // Cancels the loop's increment so the same index is read again; at index 0 the unsigned
        // value wraps round and the increment brings it back to 0.
        --i;
        continue;
      }
      if (rc != ERROR_SUCCESS) break;  // ERROR_NO_MORE_ITEMS
      out.push_back(win::narrow(std::wstring_view(buf.data(), len)));
    }
    return out;
  }

  // Also false when the key is there but may not be opened for querying.
  bool key_exists(RegistryRoot root, std::string_view key) const override {
    Key k;
    return ::RegOpenKeyExW(root_key(root), win::widen(key).c_str(), 0, KEY_QUERY_VALUE, k.out()) == ERROR_SUCCESS;
  }
};

}  // namespace

template <>
Registry& host_instance<Registry>() {
  static WinRegistry instance;
  return instance;
}

}  // namespace velk::platform

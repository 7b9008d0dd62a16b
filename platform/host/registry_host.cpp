// Registry on this machine: one per-user JSON file, <AppData>/VELK/registry.json:
//   {"HKEY_CURRENT_USER": {"Software\\...\\Run": {"VELK-Antivirus": {"type": 1, "data": "<hex>"}}}}
// Reads take the file as it stands; every change is a read-modify-write under
// an flock on registry.json.lock, written to an exclusive temporary sibling
// and renamed over the store.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "velk/base/hex.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folders.h"
#include "velk/platform/registry.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kMaxStoreBytes = 16u << 20;

// The member of `object` whose name matches `name` without regard to ASCII case.
json* find_member(json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (registry_name_equal(it.key(), name)) return &it.value();
  }
  return nullptr;
}
const json* find_member(const json& object, std::string_view name) {
  return find_member(const_cast<json&>(object), name);
}

std::optional<RegistryValue> decode_value(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto type = v.find("type");
  auto data = v.find("data");
  if (type == v.end() || !type->is_number_unsigned() || data == v.end() || !data->is_string()) return std::nullopt;
  auto bytes = from_hex(data->get<std::string>());
  if (!bytes || type->get<std::uint64_t>() > 0xFFFFFFFFu) return std::nullopt;
  return RegistryValue{static_cast<RegistryType>(type->get<std::uint32_t>()), std::move(*bytes)};
}

class HostRegistry final : public Registry {
 public:
  std::optional<RegistryValue> query_value(RegistryRoot root, std::string_view key,
                                           std::string_view name) const override {
    json store;
    if (!load(store)) return std::nullopt;
    const json* k = find_key(store, root, key);
    if (!k) return std::nullopt;
    const json* v = find_member(*k, name);
    if (!v) return std::nullopt;
    return decode_value(*v);
  }

  RegistryStatus set_value(RegistryRoot root, std::string_view key, std::string_view name,
                           const RegistryValue& value) override {
    return modify([&](json& store) -> RegistryStatus {
      json& r = store[std::string(registry_root_name(root))];
      if (!r.is_object()) r = json::object();
      json* k = find_member(r, key);
      if (!k) k = &(r[std::string(key)] = json::object());
      if (!k->is_object()) *k = json::object();
      json entry = {{"type", static_cast<std::uint32_t>(value.type)}, {"data", to_hex(value.data)}};
      if (json* v = find_member(*k, name)) {
        *v = std::move(entry);
      } else {
        (*k)[std::string(name)] = std::move(entry);
      }
      return {};
    });
  }

  RegistryStatus delete_value(RegistryRoot root, std::string_view key, std::string_view name) override {
    return modify([&](json& store) -> RegistryStatus {
      json* k = find_key(store, root, key);
      if (!k || !k->is_object()) return {RegistryStatus::Code::NotFound, {}};
      for (auto it = k->begin(); it != k->end(); ++it) {
        if (registry_name_equal(it.key(), name)) {
          k->erase(it);
          return {};
        }
      }
      return {RegistryStatus::Code::NotFound, {}};
    });
  }

  std::vector<std::string> value_names(RegistryRoot root, std::string_view key) const override {
    std::vector<std::string> out;
    json store;
    if (!load(store)) return out;
    const json* k = find_key(store, root, key);
    if (!k || !k->is_object()) return out;
    for (auto it = k->begin(); it != k->end(); ++it) out.push_back(it.key());
    return out;
  }

 private:
  static fs::path folder() { return folders().get(KnownFolder::AppData) / "VELK"; }
  static fs::path store_path() { return folder() / "registry.json"; }

  static const json* find_key(const json& store, RegistryRoot root, std::string_view key) {
    const json* r = find_member(store, registry_root_name(root));
    return r ? find_member(*r, key) : nullptr;
  }
  static json* find_key(json& store, RegistryRoot root, std::string_view key) {
    json* r = find_member(store, registry_root_name(root));
    return r ? find_member(*r, key) : nullptr;
  }

  // Reads the store. A missing file is an empty store; an unreadable,
  // oversized or malformed one gives false.
  static bool load(json& out, std::string* error = nullptr) {
    const fs::path path = store_path();
    OpenedFile f = open_for_read(path);
    if (!f.ok()) {
      if (f.error == std::errc::no_such_file_or_directory) {
        out = json::object();
        return true;
      }
      if (error) *error = path.string() + ": " + f.error.message();
      return false;
    }
    std::string text;
    std::array<std::uint8_t, 8192> buf;
    for (;;) {
      std::error_code ec;
      std::ptrdiff_t n = read_some(f.fd.get(), buf, ec);
      if (n < 0) {
        if (error) *error = path.string() + ": " + ec.message();
        return false;
      }
      if (n == 0) break;
      text.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
      if (text.size() > kMaxStoreBytes) {
        if (error) *error = path.string() + ": larger than " + std::to_string(kMaxStoreBytes) + " bytes";
        return false;
      }
    }
    out = json::parse(text, nullptr, false);
    if (out.is_discarded() || !out.is_object()) {
      if (error) *error = path.string() + ": not a valid registry store";
      return false;
    }
    return true;
  }

  template <class Change>
  RegistryStatus modify(Change change) {
    auto failed = [](std::string text) { return RegistryStatus{RegistryStatus::Code::Failed, std::move(text)}; };
    try {
      const fs::path dir = folder();
      if (auto ec = make_private_dir(dir)) return failed(dir.string() + ": " + ec.message());
      const fs::path lock_path = dir / "registry.json.lock";
      UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!lock) return failed(lock_path.string() + ": " + std::error_code(errno, std::generic_category()).message());
      while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return failed(lock_path.string() + ": " + std::error_code(errno, std::generic_category()).message());
      }

      json store;
      std::string error;
      if (!load(store, &error)) return failed(error);  // never overwrite a store we cannot read
      RegistryStatus status = change(store);
      if (!status.ok()) return status;

      const fs::path target = store_path();
      const fs::path temp = dir / ("registry.json." + std::to_string(::getpid()) + ".tmp");
      OpenedFile out = create_exclusive(temp, 0600);
      if (!out.ok() && out.error == std::errc::file_exists) {
        (void)remove_file(temp);  // left by a crashed writer; we hold the lock
        out = create_exclusive(temp, 0600);
      }
      if (!out.ok()) return failed(temp.string() + ": " + out.error.message());
      std::error_code ec = write_all(out.fd.get(), store.dump(2));
      if (!ec) ec = sync_file(out.fd.get());
      if (!ec) ec = out.fd.close();
      if (!ec) ec = replace_file(temp, target);
      if (ec) {
        (void)remove_file(temp);
        return failed(target.string() + ": " + ec.message());
      }
      return status;
    } catch (const std::exception& e) {
      return failed(e.what());
    }
  }
};

}  // namespace

template <>
Registry& host_instance<Registry>() {
  static HostRegistry instance;
  return instance;
}

}  // namespace velk::platform

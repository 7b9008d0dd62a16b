// Registry on this machine: one per-user JSON file, <AppData>/VELK/registry.json:
//   {"HKEY_CURRENT_USER": {"Software\\...\\Run": {"VELK-Antivirus": {"type": 1, "data": "<hex>"}}}}
// Every object in the file holds one member per key, keys in byte order (a
// key given twice reads as its last value); the file is written two-space
// indented. Reads take the file as it stands; every change is a read-modify-write under
// an flock on registry.json.lock, written to an exclusive temporary sibling
// and renamed over the store.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "velk/base/hex.h"
#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/base/json/writer.h"
#include "velk/base/text.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folders.h"
#include "velk/platform/registry.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using json::Object;
using json::Value;

constexpr std::uint64_t kMaxStoreBytes = 16u << 20;

// Every object in `v`, deepest first: one member per key (the last given
// wins) and the keys in byte order.
void normalize(Value& v) {
  if (v.is_array()) {
    for (Value& item : v.as_array()) normalize(item);
    return;
  }
  if (!v.is_object()) return;
  Object& members = v.as_object();
  Object kept;
  kept.reserve(members.size());
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    bool seen = std::any_of(kept.begin(), kept.end(), [&](const json::Member& m) { return m.first == it->first; });
    if (!seen) kept.push_back(std::move(*it));
  }
  std::sort(kept.begin(), kept.end(), [](const json::Member& a, const json::Member& b) { return a.first < b.first; });
  for (json::Member& m : kept) normalize(m.second);
  members = std::move(kept);
}

// Whether every key and string in `v` is valid UTF-8 (the store's text must be).
bool all_utf8(const Value& v) {
  if (v.is_string()) return is_valid_utf8(v.as_string());
  if (v.is_array()) return std::all_of(v.as_array().begin(), v.as_array().end(), all_utf8);
  if (v.is_object()) {
    for (const json::Member& m : v.as_object())
      if (!is_valid_utf8(m.first) || !all_utf8(m.second)) return false;
  }
  return true;
}

// The member of `object` whose name matches `name` without regard to ASCII case.
Value* find_member(Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (json::Member& m : object.as_object()) {
    if (registry_name_equal(m.first, name)) return &m.second;
  }
  return nullptr;
}
const Value* find_member(const Value& object, std::string_view name) {
  return find_member(const_cast<Value&>(object), name);
}

// The member named exactly `name`, added (as null) when absent.
Value& member(Value& object, std::string_view name) {
  Object& members = object.as_object();
  for (json::Member& m : members)
    if (m.first == name) return m.second;
  members.emplace_back(std::string(name), Value());
  return members.back().second;
}

std::optional<RegistryValue> decode_value(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  const Value* type = v.find("type");
  const Value* data = v.find("data");
  if (!type || !type->is_uint() || !data || !data->is_string()) return std::nullopt;
  auto bytes = from_hex(data->as_string());
  if (!bytes || type->as_uint() > 0xFFFFFFFFu) return std::nullopt;
  return RegistryValue{static_cast<RegistryType>(static_cast<std::uint32_t>(type->as_uint())), std::move(*bytes)};
}

class HostRegistry final : public Registry {
 public:
  std::optional<RegistryValue> query_value(RegistryRoot root, std::string_view key,
                                           std::string_view name) const override {
    Value store;
    if (!load(store)) return std::nullopt;
    const Value* k = find_key(store, root, key);
    if (!k) return std::nullopt;
    const Value* v = find_member(*k, name);
    if (!v) return std::nullopt;
    return decode_value(*v);
  }

  RegistryStatus set_value(RegistryRoot root, std::string_view key, std::string_view name,
                           const RegistryValue& value) override {
    return modify([&](Value& store) -> RegistryStatus {
      Value& r = member(store, registry_root_name(root));
      if (!r.is_object()) r = Value::object();
      Value* k = find_member(r, key);
      if (!k) k = &(member(r, key) = Value::object());
      if (!k->is_object()) *k = Value::object();
      Value entry = Value::object({{"data", to_hex(value.data)}, {"type", static_cast<std::uint32_t>(value.type)}});
      if (Value* v = find_member(*k, name)) {
        *v = std::move(entry);
      } else {
        member(*k, name) = std::move(entry);
      }
      return {};
    });
  }

  RegistryStatus delete_value(RegistryRoot root, std::string_view key, std::string_view name) override {
    return modify([&](Value& store) -> RegistryStatus {
      Value* k = find_key(store, root, key);
      if (!k || !k->is_object()) return {RegistryStatus::Code::NotFound, {}};
      Object& members = k->as_object();
      for (auto it = members.begin(); it != members.end(); ++it) {
        if (registry_name_equal(it->first, name)) {
          members.erase(it);
          return {};
        }
      }
      return {RegistryStatus::Code::NotFound, {}};
    });
  }

  std::vector<std::string> value_names(RegistryRoot root, std::string_view key) const override {
    std::vector<std::string> out;
    Value store;
    if (!load(store)) return out;
    const Value* k = find_key(store, root, key);
    if (!k || !k->is_object()) return out;
    for (const json::Member& m : k->as_object()) out.push_back(m.first);
    return out;
  }

  // A key is a member of its root's object: set_value makes it, and it stays
  // when its last value is deleted.
  bool key_exists(RegistryRoot root, std::string_view key) const override {
    Value store;
    if (!load(store)) return false;
    const Value* k = find_key(store, root, key);
    return k != nullptr && k->is_object();
  }

 private:
  static fs::path folder() { return folders().get(KnownFolder::AppData) / "VELK"; }
  static fs::path store_path() { return folder() / "registry.json"; }

  static const Value* find_key(const Value& store, RegistryRoot root, std::string_view key) {
    const Value* r = find_member(store, registry_root_name(root));
    return r ? find_member(*r, key) : nullptr;
  }
  static Value* find_key(Value& store, RegistryRoot root, std::string_view key) {
    Value* r = find_member(store, registry_root_name(root));
    return r ? find_member(*r, key) : nullptr;
  }

  // Reads the store. A missing file is an empty store; an unreadable,
  // oversized or malformed one gives false.
  static bool load(Value& out, std::string* error = nullptr) {
    const fs::path path = store_path();
    OpenedFile f = open_for_read(path);
    if (!f.ok()) {
      if (f.error == std::errc::no_such_file_or_directory) {
        out = Value::object();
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
    // A byte-order mark before the document is passed over.
    std::string_view doc(text);
    if (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);
    auto parsed = json::parse(doc);
    if (!parsed || !parsed->is_object()) {
      if (error) *error = path.string() + ": not a valid registry store";
      return false;
    }
    out = std::move(*parsed);
    normalize(out);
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

      Value store;
      std::string error;
      if (!load(store, &error)) return failed(error);  // never overwrite a store we cannot read
      RegistryStatus status = change(store);
      if (!status.ok()) return status;
      normalize(store);
      if (!all_utf8(store)) return failed(store_path().string() + ": a name is not valid UTF-8");

      const fs::path target = store_path();
      const fs::path temp = dir / ("registry.json." + std::to_string(::getpid()) + ".tmp");
      OpenedFile out = create_exclusive(temp, 0600);
      if (!out.ok() && out.error == std::errc::file_exists) {
        (void)remove_file(temp);  // left by a crashed writer; we hold the lock
        out = create_exclusive(temp, 0600);
      }
      if (!out.ok()) return failed(temp.string() + ": " + out.error.message());
      json::Writer text(json::Writer::Style::Pretty);
      text.value(store);
      std::error_code ec = write_all(out.fd.get(), text.str());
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

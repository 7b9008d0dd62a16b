/*
 * Reads, writes and describes one per-user registry value that switches the start-up update check.
 * Reading accepts a DWORD 1 or the text "1" and treats everything else as off. Writing goes in a
 * fixed order: the guard, the write, then a read-back that must return the same DWORD before
 * success is reported. All registry access goes through platform::registry(), which is fetched
 * anew in each function, so a registry put in its place takes effect at the next call.
 */
#include "maintenance/update_pref/update_pref.h"

#include <cstdint>
#include <optional>

#include <velk/platform/registry.h>

#include "maintenance/registry_guard/registry_guard.h"
#include "velk/base/json/value.h"
#include "velk/base/json/writer.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::maintenance {
namespace {

using platform::RegistryRoot;
using platform::RegistryType;
using platform::RegistryValue;

// Shared by the three failure exits of the write; the detail beside it tells them apart.
constexpr std::string_view kSaveFailed = "Could not save update-check preference.";

// The value as the integer it holds: a DWORD, or a text of digits.
std::optional<std::int64_t> dword_of(const RegistryValue& v) {
  // A DWORD of any other length, or a value of another type, gives no number.
  if (v.type == RegistryType::Dword && v.data.size() == 4) {
    // The lowest byte comes first. Building the number unsigned keeps FF FF FF FF at 4,294,967,295
    // instead of -1.
    return static_cast<std::int64_t>(static_cast<std::uint32_t>(v.data[0]) | (static_cast<std::uint32_t>(v.data[1]) << 8) |
                                     (static_cast<std::uint32_t>(v.data[2]) << 16) |
                                     (static_cast<std::uint32_t>(v.data[3]) << 24));
  }
  return std::nullopt;
}

// A REG_SZ holding exactly "1" (UTF-16LE, with or without its NUL).
bool is_text_one(const RegistryValue& v) {
  if (v.type != RegistryType::String && v.type != RegistryType::ExpandString) return false;
  // Trimmed in a copy, two bytes at a time, so the zero half of the character '1' stays: 31 00 00
  // 00 becomes 31 00.
  std::vector<std::uint8_t> d = v.data;
  while (d.size() >= 2 && d[d.size() - 1] == 0 && d[d.size() - 2] == 0) d.resize(d.size() - 2);
  return d == std::vector<std::uint8_t>{'1', 0};
}

std::string command_of(bool enabled) {
  return std::string("update_check_pref_set enabled=") + (enabled ? "true" : "false");
}

}  // namespace

UpdateCheckPref read_update_check_pref() {
  platform::Registry& reg = platform::registry();
  if (!reg.key_exists(RegistryRoot::CurrentUser, kPrefKey)) {
    return {false, "default-off (HKCU\\Software\\OSTEL absent)"};
  }
  const auto value = reg.query_value(RegistryRoot::CurrentUser, kPrefKey, kPrefValue);
  // An empty optional never equals 1, so a value that is not a DWORD falls through to the text
  // test.
  if (value && (dword_of(*value) == 1 || is_text_one(*value))) {
    return {true, "HKCU\\Software\\OSTEL\\UpdateCheckEnabled=1"};
  }
  return {false, "HKCU\\Software\\OSTEL\\UpdateCheckEnabled off/absent value"};
}

ActionResult write_update_check_pref(bool enabled) {
  const std::string command = command_of(enabled);
  // Comes before the registry is touched, so a refusal leaves it unchanged.
  if (auto allowed = registry_guard::registry_write_guard("HKCU", kPrefKey, kPrefValue); !allowed) {
    return {false, std::string(kSaveFailed), allowed.error(), command};
  }
  const std::uint32_t v = enabled ? 1 : 0;
  platform::Registry& reg = platform::registry();
  // v is 0 or 1, so the low byte holds all of it.
  const RegistryValue data{RegistryType::Dword, {static_cast<std::uint8_t>(v), 0, 0, 0}};
  if (auto written = reg.set_value(RegistryRoot::CurrentUser, kPrefKey, kPrefValue, data); !written.ok()) {
    return {false, std::string(kSaveFailed), written.error, command};
  }
  const auto back = reg.query_value(RegistryRoot::CurrentUser, kPrefKey, kPrefValue);
  // Stricter than the reader: a text "1" is not what was written and gives no number here.
  const std::optional<std::int64_t> read = back ? dword_of(*back) : std::nullopt;
  // An empty result also differs from v, so a value that vanished counts as a failed write.
  if (read != static_cast<std::int64_t>(v)) {
    // Null in the detail means no DWORD came back; a number is the one found instead.
    json::Value written = read ? json::Value(*read) : json::Value();
    const json::Value answer = json::Value::object(
        {{"ok", json::Value(false)}, {"Written", std::move(written)}, {"Path", json::Value("HKCU:\\Software\\OSTEL")}});
    json::Writer w;
    w.value(answer);
    return {false, std::string(kSaveFailed), "registry write did not stick: " + w.str(), command};
  }
  return {true,
          enabled ? "Update check at startup enabled (opt-in)." : "Update check at startup disabled (default privacy posture).",
          "Wrote HKCU\\Software\\OSTEL\\UpdateCheckEnabled=" + std::to_string(v), command};
}

std::string registry_prefs_note() {
  platform::Registry& reg = platform::registry();
  if (!reg.key_exists(RegistryRoot::CurrentUser, kPrefKey)) {
    return "HKCU\\Software\\OSTEL: absent (no VELK preference key yet; hive name remains OSTEL for install "
           "compatibility). Reads only \xE2\x80\x94 Phase 4 does not write registry prefs.";
  }
  const std::vector<std::string> names = reg.value_names(RegistryRoot::CurrentUser, kPrefKey);
  return "HKCU\\Software\\OSTEL present; value_count=" + std::to_string(names.size()) + "; names=" + join(names, ",") +
         " (values not dumped).";
}

}  // namespace velk::maintenance

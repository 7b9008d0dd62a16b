/*
 * Loads and saves the controller's tunables as an envelope of settings and MAC, leaving file
 * access and key handling to the controller_files functions. A load parses first and checks the
 * MAC second, and hands out settings only after both. A save gets the key, normalises the
 * settings, signs them and writes them, in that order.
 */
#include "skarn/enigma/settings.h"

#include <algorithm>

#include "skarn/enigma/controller_files.h"
#include "support/clock.h"
#include "support/paths.h"
#include "velk/base/strings.h"

namespace velk::skarn {

namespace fs = std::filesystem;

fs::path enigma_dir() { return paths::resident_runtime_folder() / "skarn-enigma"; }

fs::path settings_path() { return enigma_dir() / "settings.json"; }

std::string settings_mac(std::span<const std::uint8_t> key, const EnigmaSettings& settings) {
  // The MAC covers the re-encoded settings, not the bytes of the file, so layout does not matter
  // and the file can be stored pretty-printed. Renaming or reordering fields in the RecordShape
  // changes the MAC and makes saved files fail.
  return controller_mac(key, json::encode(settings));
}

Result<std::array<std::uint8_t, 32>> read_settings_key(const fs::path& path) {
  return read_key_file(path, std::string(kSettingsNotPrepared) + ": ");
}

Result<EnigmaSettings> load_enigma_settings() { return load_enigma_settings_at(settings_path()); }

Result<EnigmaSettings> load_enigma_settings_at(const fs::path& path) {
  Result<std::optional<ProtectedFileText>> file =
      read_protected_file(path, kSettingsKeyName, "", std::string(kSettingsNotPrepared) + ": ");
  if (!file) return err(std::move(file).error());
  if (!*file) return EnigmaSettings{};
  Result<SettingsEnvelope> envelope = json::decode_text<SettingsEnvelope>((*file)->text);
  if (!envelope) return err(std::string(kSettingsNotParsed));
  if (!controller_mac_matches(settings_mac((*file)->key, envelope->settings), envelope->mac)) {
    return err(std::string(kSettingsIntegrityFailed));
  }
  return envelope->settings;
}

Result<EnigmaSettings> save_enigma_settings(const fs::path& path, EnigmaSettings settings) {
  Result<ControllerKey> key =
      prepare_folder_and_key(path, kSettingsKeyName, std::string(kSettingsNotPrepared) + ": ");
  if (!key) return err(std::move(key).error());
  // The time and the exempt list must be final before the MAC is computed below, because it covers
  // both.
  settings.written_at_ms = unix_now_ms();
  std::vector<std::string> names;
  for (const std::string& image : settings.extra_exempt_images) {
    std::string stem = exe_stem_lower(image);
    if (!stem.empty()) names.push_back(std::move(stem));
  }
  std::sort(names.begin(), names.end());
  // std::unique drops only neighbouring repeats, hence the sort: stems b, a, b become a, b.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  settings.extra_exempt_images = std::move(names);
  const SettingsEnvelope envelope{settings, settings_mac(*key, settings)};
  if (Status written = write_through_temp(path, json::encode_pretty(envelope)); !written) {
    return err(std::move(written).error());
  }
  // Differs from what the caller passed in, so this copy is the one to keep using.
  return settings;
}

}  // namespace velk::skarn

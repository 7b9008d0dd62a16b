// Fuzz entry for the controller's files: the same bytes as "settings.json",
// "stop-latch.json", a key file, "enigma-status.json" and
// "executioner-dissolution.jsonl", each read through its loader with a
// fixed key. Nothing may crash, a refusal is always one of the loaders' own
// texts, and what a loader accepts is whole: a settings file or latch only
// with its MAC, a key only as the bytes its text spells, a status record that
// survives a write and a read, a chain whose every line verifies.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "skarn/enigma/controller_files.h"
#include "skarn/enigma/enigma_status.h"
#include "skarn/enigma/settings.h"
#include "skarn/enigma/stop_latch.h"
#include "skarn/executioner/audit.h"
#include "support/hash.h"
#include "velk/base/strings.h"

namespace fs = std::filesystem;
using namespace velk::skarn;

namespace {

// The fixed key of both protected files: 32 bytes 0x00, 0x01, ... 0x1f.
const ControllerKey& fixed_key() {
  static const ControllerKey key = [] {
    ControllerKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
    return k;
  }();
  return key;
}

void put(const fs::path& p, std::string_view bytes) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ::chmod(p.c_str(), 0600);
}

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("velk-skarn-files-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    ::setenv("VELK_RESIDENT_RUNTIME", d.c_str(), 1);
    fs::create_directories(enigma_dir());
    ::chmod(enigma_dir().c_str(), 0700);
    return d;
  }();
  return dir;
}

void check(bool ok) {
  if (!ok) std::abort();
}

bool one_of(const std::string& text, std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (text == t) return true;
  }
  return false;
}

const std::initializer_list<std::string_view> kPlainWords = {
    "a folder it needs is missing", "permission was denied", "a leftover file is in the way",
    "the disk is read-only",       "the disk is full",      "the system did not allow the change"};

bool plain_words(std::string_view text) {
  for (std::string_view w : kPlainWords) {
    if (text == w) return true;
  }
  return false;
}

bool settings_text(const std::string& text) {
  if (one_of(text, {kFolderNotPrivate, kFileNotPrivate, kKeyNotPrivate, kKeyDamaged, kSettingsNotParsed,
                    kSettingsIntegrityFailed, kSettingsNotPrepared})) {
    return true;
  }
  const std::string prepared = std::string(kSettingsNotPrepared) + ": ";
  if (text.starts_with(prepared)) return plain_words(std::string_view(text).substr(prepared.size()));
  return plain_words(text);
}

bool latch_text(const std::string& text) {
  if (one_of(text, {kFolderNotPrivate, kFileNotPrivate, kKeyNotPrivate, kKeyDamaged, kLatchNotParsed,
                    kLatchIntegrityFailed})) {
    return true;
  }
  for (std::string_view prefix : {kLatchReadPrefix, kLatchKeyReadPrefix}) {
    if (text.starts_with(prefix)) return plain_words(std::string_view(text).substr(prefix.size()));
  }
  return false;
}

void write_keys() {
  put(enigma_dir() / kSettingsKeyName, to_hex(fixed_key()));
  put(enigma_dir() / kLatchKeyName, to_hex(fixed_key()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scratch();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  write_keys();

  // Settings: accepted only with the MAC of what was read.
  put(settings_path(), input);
  auto settings = load_enigma_settings();
  if (settings) {
    auto envelope = velk::json::decode_text<SettingsEnvelope>(input);
    check(envelope.ok() && envelope->settings == *settings);
    check(envelope->mac == settings_mac(fixed_key(), *settings));
  } else {
    check(settings_text(settings.error()));
  }

  // The stop latch: a refusal reads as removal off, never as a clear latch.
  put(stop_latch_path(), input);
  const LatchReading latch = read_stop_latch();
  if (latch.error) {
    check(latch_text(*latch.error));
    check(latch == untrusted_latch_reading(*latch.error));
  } else {
    auto envelope = velk::json::decode_text<LatchEnvelope>(input);
    check(envelope.ok() && envelope->mac == latch_mac(fixed_key(), envelope->latch));
    check(latch.emergency_stop == envelope->latch.emergency_stop &&
          latch.executioner_disabled == envelope->latch.executioner_disabled &&
          latch.written_at_ms == envelope->latch.written_at_ms);
  }

  // A key file: accepted only as the 32 bytes its hex text spells.
  put(enigma_dir() / kSettingsKeyName, input);
  auto key = read_settings_key(enigma_dir() / kSettingsKeyName);
  if (key) {
    const auto bytes = velk::from_hex(velk::trim_ascii(input));
    check(bytes && bytes->size() == 32 && std::equal(bytes->begin(), bytes->end(), key->begin()));
  } else {
    check(settings_text(key.error()));
  }
  write_keys();

  // The status file: a record read is one that writes and reads back the same.
  put(enigma_status_path(), input);
  if (auto status = read_enigma_status(enigma_status_path())) {
    auto again = velk::json::decode_text<EnigmaStatus>(serialize_enigma_status(*status));
    check(again.ok() && *again == *status);
  }

  // The dissolution chain: whole and verified, or refused with a reason.
  const fs::path chain_file = dissolution_audit_path();
  fs::create_directories(chain_file.parent_path());
  put(chain_file, input);
  auto chain = read_dissolution_chain(chain_file);
  if (chain) {
    velk::HashChain verify{std::string(kAuditStartValue)};
    for (const ChainedLine& l : *chain) check(verify.verify_next(l.prev_hash, l.line, l.hash) == velk::HashChain::Check::Ok);
  } else {
    check(!chain.error().empty());
  }
  return 0;
}

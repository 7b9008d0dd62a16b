/*
 * Reads, writes and clears the stop latch, a small JSON file bound to its own key by a MAC.
 * Reading checks access first, then the parse, then the MAC, and each failure ends in the same
 * reading with removal off. Writing reads the current latch first so that a stop already set
 * carries over.
 */
#include "skarn/enigma/stop_latch.h"

#include <algorithm>

#include "skarn/enigma/controller_files.h"
#include "skarn/enigma/settings.h"
#include "support/clock.h"

namespace velk::skarn {

namespace fs = std::filesystem;

fs::path stop_latch_path() { return enigma_dir() / "stop-latch.json"; }

LatchReading untrusted_latch_reading(std::string error) {
  LatchReading r;
  r.error = std::move(error);
  r.executioner_disabled = true;
  return r;
}

std::string latch_mac(std::span<const std::uint8_t> key, const StopLatch& latch) {
  return controller_mac(key, json::encode(latch));
}

Result<std::array<std::uint8_t, 32>> read_latch_key(const fs::path& path) {
  return read_key_file(path, kLatchKeyReadPrefix);
}

LatchReading load_stop_latch(const fs::path& path) {
  Result<std::optional<ProtectedFileText>> file =
      read_protected_file(path, kLatchKeyName, kLatchReadPrefix, kLatchKeyReadPrefix);
  if (!file) return untrusted_latch_reading(std::move(file).error());
  // The outer result is a failure and the inner optional a missing file; just the latter reads as
  // a clear latch.
  if (!*file) return LatchReading{};
  Result<LatchEnvelope> envelope = json::decode_text<LatchEnvelope>((*file)->text);
  if (!envelope) return untrusted_latch_reading(std::string(kLatchNotParsed));
  // The MAC is recomputed from the decoded values, not the file's bytes, so new indentation still
  // matches while a changed value does not.
  if (!controller_mac_matches(latch_mac((*file)->key, envelope->latch), envelope->mac)) {
    return untrusted_latch_reading(std::string(kLatchIntegrityFailed));
  }
  LatchReading r;
  r.written_at_ms = envelope->latch.written_at_ms;
  r.executioner_disabled = envelope->latch.executioner_disabled;
  r.emergency_stop = envelope->latch.emergency_stop;
  return r;
}

LatchReading read_stop_latch() { return load_stop_latch(stop_latch_path()); }

Result<StopLatch> write_stop_latch(bool emergency_stop) {
  const fs::path path = stop_latch_path();
  // Must come before the write below, which replaces the file that holds the earlier stop.
  const LatchReading current = load_stop_latch(path);
  Result<ControllerKey> key = prepare_folder_and_key(path, kLatchKeyName, kLatchKeyReadPrefix);
  if (!key) return err(std::move(key).error());
  StopLatch latch;
  latch.executioner_disabled = true;
  // With a trusted stop on disk, a call with false still writes true.
  latch.emergency_stop = emergency_stop || (!current.error && current.emergency_stop);
  latch.written_at_ms = unix_now_ms();
  const LatchEnvelope envelope{latch, latch_mac(*key, latch)};
  if (Status written = write_through_temp(path, json::encode_pretty(envelope)); !written) {
    return err(std::move(written).error());
  }
  return latch;
}

Result<bool> clear_stop_latch() {
  const fs::path path = stop_latch_path();
  fs::path temp = path;
  // Turns stop-latch.json into stop-latch.tmp. The removal's result is ignored, since usually
  // there is no leftover.
  temp.replace_extension("tmp");
  (void)platform::remove_file(temp);
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (std::error_code ec = platform::entry_kind(path, kind)) return err(plain_file_error(ec));
  if (kind == platform::EntryKind::Missing) return false;
  if (std::error_code ec = platform::remove_file(path)) return err(plain_file_error(ec));
  return true;
}

}  // namespace velk::skarn

/*
 * Keeps the fleet in one JSON file and guards changes to it. Reading tells a missing file from an
 * unreadable one; both give an empty store, but the second is remembered so that
 * FleetStoreChange::save moves the old file aside before writing. open takes the lock before
 * loading, so a change starts from data that no other lock holder is still editing.
 */
#include "fleet/store/fleet_store.h"

#include <algorithm>
#include <system_error>

#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>

#include "support/files.h"
#include "support/paths.h"
#include "velk/base/paths.h"
#include "velk/base/time.h"

namespace velk::fleet {

namespace fs = std::filesystem;

namespace {

// Far beyond any real inventory; a larger file reads as unreadable.
constexpr std::uint64_t kMaxStoreBytes = 64ull << 20;

enum class FileState { Missing, Read, Unreadable };

struct LoadOutcome {
  FleetStore store;
  FileState state = FileState::Missing;
};

LoadOutcome load_with_state() {
  LoadOutcome out;
  const fs::path path = fleet_store_path();
  auto text = read_file_bounded(path, kMaxStoreBytes);
  if (!text.ok()) {
    platform::EntryKind kind = platform::EntryKind::Missing;
    const std::error_code ec = platform::entry_kind(path, kind);
    // Missing needs a lookup that succeeded; if the lookup fails too, the file counts as
    // unreadable and will be kept aside rather than overwritten.
    out.state = !ec && kind == platform::EntryKind::Missing ? FileState::Missing : FileState::Unreadable;
    return out;
  }
  auto parsed = parse_fleet_store(*text);
  if (!parsed.ok()) {
    out.state = FileState::Unreadable;
    return out;
  }
  out.store = std::move(*parsed);
  out.state = FileState::Read;
  return out;
}

std::string lock_failure(std::string_view detail) {
  return "Fleet store lock busy or unavailable (" + std::string(detail) + "). Another VELK instance may be writing.";
}

}  // namespace

fs::path fleet_store_dir() { return paths::fleet_store_dir(); }
fs::path fleet_store_path() { return fleet_store_dir() / "devices.json"; }

std::string fleet_store_text(const FleetStore& store) { return json::encode_pretty(store); }

Result<FleetStore> parse_fleet_store(std::string_view text) { return json::decode_text_located<FleetStore>(text); }

Result<std::vector<FleetDevice>> parse_fleet_devices(std::string_view text) {
  return json::decode_text_located<std::vector<FleetDevice>>(text);
}

FleetStore load_fleet_store() { return load_with_state().store; }

Status save_fleet_store(const FleetStore& store) {
  const fs::path dir = fleet_store_dir();
  if (std::error_code ec = platform::make_private_dir(dir)) return err(path_utf8(dir) + ": " + ec.message());
  return atomic_write_private(fleet_store_path(), fleet_store_text(store));
}

void merge_fleet_device(FleetStore& store, FleetDevice device) {
  // Devices with an unknown serial are not matched, since two of them may be different machines;
  // they stay as separate entries.
  if (device.serial != kUnknownText) {
    std::erase_if(store.devices, [&](const FleetDevice& d) { return d.serial == device.serial; });
  }
  store.devices.push_back(std::move(device));
}

std::string unreadable_store_name(std::chrono::system_clock::time_point at) {
  return "devices.unreadable-" + format_time(at, "%Y%m%d-%H%M%S", 0) + ".json";
}

Result<FleetStoreChange> FleetStoreChange::open() {
  const fs::path dir = fleet_store_dir();
  // The lock file lives in this folder, so the folder has to exist first.
  if (std::error_code ec = platform::make_private_dir(dir)) return err(path_utf8(dir) + ": " + ec.message());
  auto lock = LockFile::acquire(dir / "devices.lock",
                                LockFile::FailureText([](std::string_view last) { return lock_failure(last); }));
  if (!lock.ok()) return err(std::move(lock).error());
  LoadOutcome loaded = load_with_state();
  return FleetStoreChange(std::move(*lock), std::move(loaded.store), loaded.state == FileState::Unreadable);
}

Result<std::string> FleetStoreChange::save() {
  std::string note;
  if (unreadable_) {
    const fs::path from = fleet_store_path();
    const std::string base = unreadable_store_name(platform::clock().wall_now());
    fs::path to = fleet_store_dir() / base;
    std::error_code ec = platform::rename_no_replace(from, to);
    // Two moves within one second: the next free "-N" before ".json".
    for (int n = 2; ec == std::errc::file_exists && n < 100; ++n) {
      // Taking 5 off the size drops ".json", so "X.json" becomes "X-2.json". The number ends at
      // 99; if that is taken too, the error below is returned.
      to = fleet_store_dir() / (base.substr(0, base.size() - 5) + "-" + std::to_string(n) + ".json");
      ec = platform::rename_no_replace(from, to);
    }
    // A vanished file is no obstacle, as nothing is left to keep.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return err("Could not keep the unreadable fleet store aside (" + path_utf8(from) + ": " + ec.message() +
                 "); nothing was written.");
    }
    if (!ec) note = "\nThe unreadable fleet store was kept as " + path_utf8(to) + ".";
    // Cleared so that a second save on this change doesn't move away the file just written.
    unreadable_ = false;
  }
  // The note joins the error too, because the old file has already been moved even though the
  // write failed.
  if (Status s = save_fleet_store(store_); !s.ok()) return err(std::move(s).error() + note);
  return note;
}

}  // namespace velk::fleet

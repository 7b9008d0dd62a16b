// The technician's local fleet store: one devices.json per user with the
// current site and one record per captured or imported device, read and
// written whole by each command that uses it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/lock_file.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::fleet {

// "—": a text value that could not be determined.
inline constexpr std::string_view kUnknownText = "\xE2\x80\x94";

struct FleetDevice {
  std::string id;
  std::string site;
  std::string hostName;
  std::string model;
  std::string serial;
  std::string osVersion;
  std::string filevault;
  std::string firewall;
  std::string gatekeeper;
  std::string sip;
  std::int32_t postureScore = 0;
  std::string capturedAt;
  std::string notes;
  bool operator==(const FleetDevice&) const = default;
};

struct FleetStore {
  std::string site;
  std::vector<FleetDevice> devices;
  bool operator==(const FleetStore&) const = default;
};

}  // namespace velk::fleet

template <>
struct velk::json::RecordShape<velk::fleet::FleetDevice> {
  using D = velk::fleet::FleetDevice;
  static constexpr std::string_view name = "FleetDevice";
  static constexpr auto fields = std::tuple{
      field("id", &D::id),           field("site", &D::site),         field("hostName", &D::hostName),
      field("model", &D::model),     field("serial", &D::serial),     field("osVersion", &D::osVersion),
      field("filevault", &D::filevault), field("firewall", &D::firewall), field("gatekeeper", &D::gatekeeper),
      field("sip", &D::sip),         field("postureScore", &D::postureScore),
      field("capturedAt", &D::capturedAt), field("notes", &D::notes)};
};

template <>
struct velk::json::RecordShape<velk::fleet::FleetStore> {
  using S = velk::fleet::FleetStore;
  static constexpr std::string_view name = "FleetStore";
  static constexpr auto fields = std::tuple{field("site", &S::site), field("devices", &S::devices)};
};

namespace velk::fleet {

// <LOCALAPPDATA>/OSTEL/Fleet, and devices.json in it.
std::filesystem::path fleet_store_dir();
std::filesystem::path fleet_store_path();

// The store file's text: two-space indented, keys in declared order, no
// newline after the last brace. Exports are written in the same form.
std::string fleet_store_text(const FleetStore& store);

// The reading rules of the store file and of imports: every key required,
// unknown keys skipped, a key given twice refused, texts strictly strings,
// postureScore a whole number within 32 bits, nothing but white space after
// the value, no byte-order mark. The error names the fault, its line and its
// column.
Result<FleetStore> parse_fleet_store(std::string_view text);
Result<std::vector<FleetDevice>> parse_fleet_devices(std::string_view text);

// The store as the file holds it; a missing, unreadable or unparsable file
// gives the empty store. Takes no lock; reports nothing.
FleetStore load_fleet_store();

// Writes the whole store (atomically, 0600, the folder created 0700).
Status save_fleet_store(const FleetStore& store);

// A device with a known serial replaces every stored device with exactly
// that serial; the new device goes last. The site is left alone.
void merge_fleet_device(FleetStore& store, FleetDevice device);

// One load, change and save of the store, serialised across processes by
// devices.lock in the store folder, held from open() until the object ends.
// When devices.json exists but does not read, the first save moves it aside
// as devices.unreadable-<UTC %Y%m%d-%H%M%S>.json before writing, so that what
// it held is never overwritten.
class FleetStoreChange {
 public:
  // Creates the folder (0700), takes the lock and loads the store.
  static Result<FleetStoreChange> open();

  FleetStore& store() { return store_; }
  // Saves the store. On success the text to end the command's detail with:
  // empty, or a line feed and a sentence naming the file moved aside.
  Result<std::string> save();

 private:
  FleetStoreChange(LockFile lock, FleetStore store, bool unreadable)
      : lock_(std::move(lock)), store_(std::move(store)), unreadable_(unreadable) {}
  LockFile lock_;
  FleetStore store_;
  bool unreadable_ = false;  // devices.json is there but did not read
};

// The name an unreadable store file is moved aside under, for a time.
std::string unreadable_store_name(std::chrono::system_clock::time_point at);

}  // namespace velk::fleet

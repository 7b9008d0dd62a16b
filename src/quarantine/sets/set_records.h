// The files of one quarantine set: its batch identifier, the names of its
// items, the intent journal ("intent.json") and the manifest
// ("manifest.json"), both written whole, flushed and renamed into place
// through "<name>.tmp". The layout:
//   <quarantine root>/<batch id>/intent.json     while the set is filled
//   <quarantine root>/<batch id>/manifest.json   once it is committed
//   <quarantine root>/<batch id>/owner.json      the process filling it
//   <quarantine root>/<batch id>/NNN_<name>      an item, with its sidecar
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/records/quarantine.h"
#include "velk/base/result.h"

namespace velk::quarantine {

inline constexpr std::string_view kIntentFile = "intent.json";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kOwnerFile = "owner.json";

// "opt-" + UTC "%Y%m%dT%H%M%S" + "-" + pid + "-" + a process-wide counter.
std::string new_quarantine_batch_id();

// The item's name inside its set: the position, at least three digits, "_",
// and the final component of `path` ("item" when it has none or it is not
// valid UTF-8). When that name and its sidecar's would not fit in one path
// component, "long-" and 16 hex digits of the SHA-256 of the final component
// take the component's place.
std::string quarantined_name(std::size_t position, const std::filesystem::path& path);

// Writes intent.json of the set folder.
Status write_quarantine_intent(const std::filesystem::path& set, const QuarantineIntent& intent);
// Writes manifest.json (stamped now), then removes the journal.
Status write_quarantine_manifest(const std::filesystem::path& set, std::string_view id, std::string_view module,
                                 std::vector<QuarantineEntry> entries, std::uint64_t total_bytes);
Result<QuarantineIntent> parse_quarantine_intent(std::string_view text);

// The process filling a set.
struct SetOwner {
  std::uint32_t pid = 0;
  bool operator==(const SetOwner&) const = default;
};
Status write_set_owner(const std::filesystem::path& set);

// Whether a process that still runs is filling the set: its owner file names
// this process and the set is being filled here now, or names another
// process that runs. A set without a readable owner file has none.
bool set_owner_running(const std::filesystem::path& set);

// Marks a set of this process as being filled for the object's life.
class FillingSet {
 public:
  explicit FillingSet(std::filesystem::path set);
  FillingSet(const FillingSet&) = delete;
  FillingSet& operator=(const FillingSet&) = delete;
  ~FillingSet();

 private:
  std::filesystem::path set_;
};

// UTC now in the records' form: RFC 3339, "+00:00", 0/3/6/9 fraction digits.
std::string record_time_now();

}  // namespace velk::quarantine

template <>
struct velk::json::RecordShape<velk::quarantine::SetOwner> {
  static constexpr std::string_view name = "SetOwner";
  static constexpr auto fields = std::tuple{field("pid", &velk::quarantine::SetOwner::pid)};
};

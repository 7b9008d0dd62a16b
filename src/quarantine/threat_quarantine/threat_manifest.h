// The threat quarantine's folders and their "manifest.json": a folder in the
// quarantine root named by the UTC second it was made ("%Y%m%dT%H%M%SZ",
// with "-2", "-3" … when that name is already taken), holding the moved
// items and a manifest of three keys, two-space indented:
//   {"id": …, "createdAt": …, "entries": [{originalPath, quarantinedName, movedAt}, …]}
// A quarantine set's manifest carries these keys too and reads as one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/records/quarantine.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/value.h"
#include "velk/base/result.h"

namespace velk::quarantine {

struct ThreatManifest {
  std::string id;
  std::string createdAt;
  std::vector<ManifestEntry> entries;
  bool operator==(const ThreatManifest&) const = default;
};

// The manifest text as a record (other keys ignored), or the reader's error.
Result<ThreatManifest> parse_threat_manifest(std::string_view text);
// Written whole through the atomic writer (owner-only), two-space indented.
Status write_threat_manifest(const std::filesystem::path& folder, const ThreatManifest& manifest);

// Makes a new owner-only folder in `parent` named `base`, or `base` + "-2",
// "-3" … when the name is taken; never one that exists already. The name it
// got, or the system's error text.
Result<std::string> create_numbered_folder(const std::filesystem::path& parent, std::string_view base);

// "VELK: " + message + " for " + path + ": " + error + "\n" on standard error.
void log_tagged(std::string_view message, std::string_view path, std::string_view error);

}  // namespace velk::quarantine

template <>
struct velk::json::RecordShape<velk::quarantine::ThreatManifest> {
  using T = velk::quarantine::ThreatManifest;
  static constexpr std::string_view name = "ThreatManifest";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("createdAt", &T::createdAt), field("entries", &T::entries)};
};

// Sealing and opening quarantine trees: every payload of a quarantine folder
// sealed (and temporary files that crashed processes left behind removed),
// a quarantined item opened in place before it is moved back and sealed
// again when that fails, and readable scan copies of single sealed files.
// Control files (manifests, journals, permission sidecars and the key) are
// never sealed. Walks use an explicit stack.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "velk/base/result.h"
#include "velk/removal/seal.h"

namespace velk::removal {

// Whether a file name is an atomic-write temporary ("<x>.seal-<pid>-<nanos>.tmp",
// something before ".seal-") or a scan copy (".scan-<pid>-<nanos>-<name>"),
// the pid fitting 32 bits and the nanoseconds 128 bits unsigned. Names that
// are not valid UTF-8 never are.
bool is_seal_temp_name(std::string_view name);
// The process id in a temporary name, when it is one.
std::optional<std::uint32_t> seal_temp_name_pid(std::string_view name);

// Names that are never sealed: ending (ASCII case ignored) in ".json" or
// ".json.tmp", or "quarantine.key.dpapi" / "quarantine.key".
bool is_control_file(std::string_view name);

// The regular files at or under `path` (links and temporaries skipped), in
// ascending path order; `complete` is false when anything could not be read.
struct PayloadList {
  std::vector<std::filesystem::path> files;
  bool complete = true;
};
PayloadList list_payload_files(const std::filesystem::path& path);

// Seals every payload under the quarantine folder `root` and restricts its
// folders to the owner; folders reached through links are left alone. Each
// payload is bound to `root` as the folder of its item (seal_binding). Stale
// temporaries (of this process when not in flight, or of processes that no
// longer run) are removed. The number of files sealed.
Result<std::uint64_t> seal_quarantine_tree(const std::filesystem::path& root);

// Decrypts in place every sealed file at or under the item `path`, each
// bound to the item's folder; at the first failure the files opened so far
// are sealed again.
Status open_sealed_tree(const std::filesystem::path& path);

// Seals every file at or under the item `path` that is not sealed (control
// files aside), bound to the item's folder; every failure is reported,
// joined by "; ".
Status reseal_tree(const std::filesystem::path& path);

// A readable copy of a sealed file, deleted (and its in-flight registration
// released) when the object ends. For a file that is not sealed it is the
// file itself and nothing is deleted.
class ScanCopy {
 public:
  ScanCopy(std::filesystem::path path, std::optional<std::filesystem::path> temp, InFlight registration);
  ScanCopy(ScanCopy&& other) noexcept;
  ScanCopy& operator=(ScanCopy&&) = delete;
  ScanCopy(const ScanCopy&) = delete;
  ScanCopy& operator=(const ScanCopy&) = delete;
  ~ScanCopy();

  const std::filesystem::path& path() const { return path_; }
  const std::optional<std::filesystem::path>& temp() const { return temp_; }

 private:
  std::filesystem::path path_;
  std::optional<std::filesystem::path> temp_;
  InFlight registration_;
};

// The scan copy's name: ".scan-" + pid + "-" + nanos + "-" + name (shortened
// like seal_temp_name).
std::string scan_copy_name(const std::filesystem::path& sealed, std::uint64_t nanos);
// The copy of a file that is an item of its folder, or a file of an item of
// `anchor`.
Result<ScanCopy> open_scan_copy(const std::filesystem::path& path);
Result<ScanCopy> open_scan_copy(const std::filesystem::path& path, const std::filesystem::path& anchor);

}  // namespace velk::removal

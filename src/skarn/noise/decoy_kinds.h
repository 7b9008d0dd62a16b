// The decoy kinds: the interface behind which every kind plants and
// releases its artefact, the six implementations an engine keeps, the
// bounded queue of loopback connections, and the small routines the
// planting and the clean-up share.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/noise/noise_records.h"
#include "velk/base/result.h"

namespace velk::skarn::noise {

// The connections accepted by an engine's loopback decoys, oldest first,
// at most kEndpointHitsKept: a hit that arrives when the queue is full
// drops the oldest.
inline constexpr std::size_t kEndpointHitsKept = 128;

class EndpointHitQueue {
 public:
  void push(EndpointHit hit);
  // Every queued hit in arrival order; the queue is left empty.
  std::vector<EndpointHit> drain();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<EndpointHit> hits_;
};

// What a plant is given.
struct PlantContext {
  std::string_view id;
  std::string_view canary;
  const std::vector<std::filesystem::path>& base_dirs;
  std::shared_ptr<EndpointHitQueue> endpoint_hits;
};

class DecoyKind {
 public:
  virtual ~DecoyKind() = default;
  virtual NoiseKindTag kind() const = 0;
  // Present for a kind this build does not plant.
  virtual std::optional<std::string_view> unsupported_note() const = 0;
  virtual Result<PlantedDecoy> plant(const PlantContext& context) = 0;
  // Releases what the kind itself holds for the decoy before the generic
  // removal; false keeps the decoy active.
  virtual bool cleanup(std::string_view id, const NoiseKind& kind) = 0;
};

// The six kinds, in the engine's order: temp files, shared memory, registry
// keys, loopback endpoints, fake routes, environment variables.
std::vector<std::unique_ptr<DecoyKind>> make_decoy_kinds();

// The status entry of a kind: its word, `active`, "stub" with its note or
// "real" with "".
NoiseKindStatus kind_status(const DecoyKind& kind, std::uint64_t active);

// Texts of failed plants.
inline constexpr std::string_view kNoSharedMemory = "shared memory off Linux";
inline constexpr std::string_view kNoTempDirectory = "no writable temp directory";
inline constexpr std::string_view kCacheFolderNotPrivate = "a VELK working folder is not private to this user";
inline constexpr std::string_view kRefusedRegistryPath = "refused registry path";
inline constexpr std::string_view kRegistryWriteFailed = "registry write failed";
inline constexpr std::string_view kNoHighPort = "listener did not get a high port";
inline constexpr std::string_view kSharedMemoryNote = "named shared memory is built for Linux /dev/shm only";
inline constexpr std::string_view kFakeRouteNote = "adding routes needs administrator rights";
inline constexpr std::string_view kEnvVarNote = "a variable set in this process is not visible to other processes";

// The folder file decoys live in, below each base folder.
inline constexpr std::string_view kCacheFolderName = ".lsync-cache";
// The first line of every file decoy.
inline constexpr std::string_view kCacheHeader = "# cache index v1\n";

// The registry parent of every registry decoy, in reg.exe's short and long hive spellings.
inline constexpr std::string_view kRegistryParent = "HKCU\\Software\\LocalSyncCache";
inline constexpr std::string_view kRegistryParentLong = "HKEY_CURRENT_USER\\Software\\LocalSyncCache";

// "\" to "/", trailing "/" removed while more than one character remains,
// then lower case.
std::string normalize_slashes(std::string_view text);

// The five candidate file names of a decoy id: "cache_<id>.dat",
// "tmp<id>.log", "~wrl<first six of id>.tmp", "sessionstore-<id>.bak",
// "authcache_<id>.tmp".
std::array<std::string, 5> noise_file_names(std::string_view id);

// Exactly kRegistryParent + "\" followed by 1 to 32 hex digits of either case.
bool is_registry_decoy_path(std::string_view key);

// Whether every character is 0-9 or a-f and there are exactly `length` of them.
bool is_lower_hex(std::string_view text, std::size_t length);

// Runs System32\reg.exe with `args` through the program runner (30 s); its
// standard output when it exited with 0, nothing otherwise.
std::optional<std::string> reg_exe(const std::vector<std::string>& args);

// reg.exe's answer to the query of a decoy's InstallId proves the decoy is
// ours: longer than 64 characters and holding the canary, or exactly it.
bool registry_output_proves_ownership(std::string_view output, std::string_view canary);

// Whether reg.exe's listing of the parent key still names a subkey: a line
// that, trimmed, begins with the parent and "\" in either hive spelling
// ("HKCU\" or "HKEY_CURRENT_USER\"), ASCII case ignored.
bool registry_parent_has_subkeys(std::string_view query_output);


}  // namespace velk::skarn::noise

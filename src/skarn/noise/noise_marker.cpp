/*
 * Removes planted decoys again, for a living engine and for processes that have ended. Retiring
 * and expiry collect ids and pass them to retire_decoys, which runs the kind's own cleanup, then
 * the guarded removal of the artefact, and drops the row only when both succeed; the marker file
 * is then rewritten from the rows that remain. The sweep takes the same guarded removal but starts
 * from rows read out of marker files, so each row is checked in full before anything is touched.
 * The process-wide engine count tells the sweep whether a marker with this process's pid is still
 * in use, and keeps cache folders in place while an engine lives.
 */
#include "skarn/noise/noise_marker.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>
#include <velk/platform/process_identity.h>
#include <velk/platform/process_table.h>

#include "skarn/atavism/morph.h"
#include "skarn/enigma/controller_files.h"
#include "skarn/enigma/settings.h"
#include "skarn/noise/noise_engine.h"
#include "support/anchored_file.h"
#include "support/files.h"
#include "support/hash.h"
#include "velk/base/paths.h"

namespace velk::skarn::noise {
namespace fs = std::filesystem;

namespace {

// The marker files a process writes list at most max_active rows of about
// 1 KiB each; anything much larger is not one.
constexpr std::uint64_t kMaxMarkerBytes = 1 << 20;
// Upper limit for a row's size, inclusive. cleanup_file allocates a buffer of row.bytes, and that
// number may come from a marker file, so it has to be bounded first.
constexpr std::uint64_t kMaxDecoyFileBytes = 1'048'576;
constexpr std::size_t kIdLength = 12;
constexpr std::size_t kHexTokenLength = 64;

// The 11 is the length of "noise-" (6) plus ".json" (5), so "noise-.json" is refused and
// "noise-7.json" passes. The middle part is not parsed; the pid inside the file is the one that
// counts.
bool is_marker_name(const std::string& name) {
  return name.size() > 11 && name.starts_with("noise-") && name.ends_with(".json");
}

std::uint32_t own_pid() { return platform::process_identity().pid(); }

// The name a file decoy of this row may have, and its canary.
struct FileRule {
  std::vector<std::string> names;
  // Points into the row the rule was made from, so a FileRule must not outlive that row or survive
  // a move of it.
  const std::string* canary = nullptr;
};

// Derives the permitted file names from the id instead of taking them from the locator. Kinds that
// own no file get no rule, which is_own_noise_row treats as a refusal.
std::optional<FileRule> file_rule(const Row& row) {
  const std::string& id = row.object.id;
  if (const auto* temp = std::get_if<TempFileDecoy>(&row.object.kind)) {
    const std::array<std::string, 5> names = noise_file_names(id);
    return FileRule{{names.begin(), names.end()}, &temp->canary};
  }
  if (const auto* shm = std::get_if<SharedMemoryDecoy>(&row.object.kind)) {
    // The recorded name must follow from the id; otherwise a row could name a file of its own
    // choosing and pass the name check.
    if (shm->name != "psm_" + id) return std::nullopt;
    return FileRule{{shm->name}, &shm->canary};
  }
  return std::nullopt;
}

// Works in a fixed order: check the row, read the value back, compare it with the canary, and only
// then delete. The empty folder list is enough because the registry branch of is_own_noise_row
// does not consult it.
bool cleanup_registry(const Row& row) {
  // The row must be one of ours as a whole, its id included, before reg.exe
  // is asked to delete anything.
  if (!is_own_noise_row(row, {})) return false;
  const std::string& canary = row.object.canary_token;
  std::optional<std::string> value = reg_exe({"query", row.locator, "/v", "InstallId"});
  if (!value) return true;  // the key or its value is gone already
  if (!registry_output_proves_ownership(*value, canary)) return false;
  // Kept before the parent is handled, so the result speaks for this decoy's key alone, whatever
  // happens to the parent.
  const bool deleted = reg_exe({"delete", row.locator, "/f"}).has_value();
  // The parent goes only when reg.exe lists no subkey under it any more:
  // other decoys, of this engine or of others, may still live there.
  std::optional<std::string> listing = reg_exe({"query", std::string(kRegistryParent)});
  // Without a listing the parent stays, since nothing then shows that it has no subkeys.
  if (listing && !registry_parent_has_subkeys(*listing)) {
    (void)reg_exe({"delete", std::string(kRegistryParent), "/f"});
  }
  return deleted;
}

// The canonical paths of the cache folders that are real folders of this user.
std::vector<fs::path> trusted_cache_folders(const std::vector<fs::path>& cache_dirs) {
  std::vector<fs::path> out;
  for (const fs::path& dir : cache_dirs) {
    if (!is_private_path(dir, true)) continue;
    fs::path real;
    // A folder that cannot be resolved is left out, so no file can match it later.
    if (platform::canonical_path(dir, real)) continue;
    out.push_back(std::move(real));
  }
  return out;
}

// Each check narrows what the next may rely on: the row's form, the opened file's type and size,
// the folder it really lies in, then its content. Any mismatch leaves the file where it is.
bool cleanup_file(const Row& row, const std::vector<fs::path>& cache_dirs) {
  if (!is_own_noise_row(row, cache_dirs)) return false;
  // What is judged, read and removed is the one file opened here, reached
  // through its folder without following any link.
  Result<AnchoredFile, std::error_code> opened = open_anchored(utf8_path(row.locator));
  // A file that is already missing counts as removed, so its row can be dropped; any other error
  // on opening keeps the row.
  if (!opened) return opened.error() == std::errc::no_such_file_or_directory;
  AnchoredFile& file = *opened;
  if (!file.info.regular || file.info.size != row.bytes) return false;

  const fs::path parent = utf8_path(row.locator).parent_path();
  if (!is_private_path(parent, true)) return false;
  fs::path real_parent;
  // Asks for the path of the folder handle already held, not of the locator's text, so the
  // comparison below concerns the very folder the file will be removed from.
  if (platform::real_path_of(file.folder.fd(), real_parent)) return false;
  const std::vector<fs::path> trusted = trusted_cache_folders(cache_dirs);
  if (std::find(trusted.begin(), trusted.end(), real_parent) == trusted.end()) return false;

  std::string content(row.bytes, '\0');
  std::error_code ec;
  const std::ptrdiff_t got = read_full_at(
      file.fd.get(), {reinterpret_cast<std::uint8_t*>(content.data()), content.size()}, 0, ec);
  if (ec || got < 0 || static_cast<std::uint64_t>(got) != row.bytes) return false;
  // One byte more would mean the file grew since its size was read.
  std::uint8_t extra = 0;
  if (read_full_at(file.fd.get(), {&extra, 1}, row.bytes, ec) != 0 || ec) return false;
  // The header ties the file to this row's canary, and the digest covers the whole content, so a
  // decoy that was edited after planting is left alone.
  const std::string header = std::string(kCacheHeader) + row.object.canary_token + "\n";
  if (!content.starts_with(header) || sha256_hex(content) != row.sha256) return false;
  return !remove_anchored(file);
}

}  // namespace

// A function-local static is initialised on first use and in a thread-safe way, so callers share
// one counter whatever the order of start-up.
std::atomic<std::int64_t>& live_decoy_engines() {
  static std::atomic<std::int64_t> count{0};
  return count;
}

std::uint64_t retire_decoys(NoiseEngine& engine, const std::vector<std::string>& ids) {
  const std::vector<fs::path> cache_dirs = noise_cache_dirs(engine.config.base_dirs);
  std::uint64_t retired = 0;
  for (const std::string& id : ids) {
    // Looked up afresh for each id because the erase below invalidates iterators. An unknown id,
    // or one listed twice, finds no row and is skipped without being counted.
    auto row = std::find_if(engine.rows.begin(), engine.rows.end(), [&](const Row& r) { return r.object.id == id; });
    if (row == engine.rows.end()) continue;
    const NoiseKindTag tag = row->object.kind.tag();
    auto kind = std::find_if(engine.kinds.begin(), engine.kinds.end(), [&](const auto& k) { return k->kind() == tag; });
    // The kind goes first because it holds live state: for an endpoint the guarded removal below
    // has nothing to do, so this is the step that closes the listener.
    if (kind != engine.kinds.end() && !(*kind)->cleanup(id, row->object.kind)) continue;
    if (!cleanup_noise_artifacts(*row, cache_dirs)) continue;
    engine.rows.erase(row);
    ++retired;
  }
  write_noise_marker(engine);
  return retired;
}

std::uint64_t retire_all_decoys(NoiseEngine& engine) {
  std::vector<std::string> ids;
  ids.reserve(engine.rows.size());
  // The ids are copied out first, as retire_decoys erases from the same rows.
  for (const Row& r : engine.rows) ids.push_back(r.object.id);
  return retire_decoys(engine, ids);
}

std::uint64_t expire_decoys(NoiseEngine& engine, std::uint64_t now_ms) {
  std::vector<std::string> expired;
  for (const Row& r : engine.rows) {
    // The subtraction is unsigned; without the comparison a creation time in the future would wrap
    // to a huge age and expire the decoy at once. With a ttl of 600 s, a decoy created at 1000000
    // stays at 1599999 and goes at 1600000.
    const std::uint64_t age = now_ms > r.object.created ? now_ms - r.object.created : 0;
    if (age >= r.object.ttl.millis()) expired.push_back(r.object.id);
  }
  return retire_decoys(engine, expired);
}

fs::path noise_marker_path(const fs::path& state_dir, std::uint32_t pid) {
  return state_dir / utf8_path("noise-" + std::to_string(pid) + ".json");
}

void write_noise_marker(const NoiseEngine& engine) {
  const fs::path path = noise_marker_path(engine.config.state_dir, own_pid());
  if (engine.rows.empty()) {
    (void)platform::remove_file(path);
    return;
  }
  const NoiseMarker marker{std::string(kNoiseMarker), own_pid(), engine.rows};
  (void)platform::make_private_dir(engine.config.state_dir);
  (void)atomic_write_private(path, json::encode(marker));
}

std::vector<fs::path> noise_cache_dirs(const std::vector<fs::path>& base_dirs) {
  std::vector<fs::path> out;
  out.reserve(base_dirs.size());
  for (const fs::path& base : base_dirs) out.push_back(base / utf8_path(kCacheFolderName));
  return out;
}

Result<NoiseMarker> parse_noise_marker(std::string_view bytes) { return json::decode_text<NoiseMarker>(bytes); }

// Judges the row by its text alone and never touches the disk, so the sweep can test a whole
// marker before it acts on the first row.
bool is_own_noise_row(const Row& row, const std::vector<fs::path>& cache_dirs) {
  if (!is_lower_hex(row.object.id, kIdLength)) return false;
  switch (row.object.kind.tag()) {
    case NoiseKindTag::RegistryKey:
      return is_lower_hex(row.object.canary_token, kHexTokenLength) && is_registry_decoy_path(row.locator);
    case NoiseKindTag::FakeRoute:
    case NoiseKindTag::EnvVar:
    case NoiseKindTag::LocalEndpoint: return true;
    case NoiseKindTag::TempFile:
    case NoiseKindTag::SharedMemory: break;
  }
  const std::optional<FileRule> rule = file_rule(row);
  if (!rule) return false;
  if (!is_lower_hex(*rule->canary, kHexTokenLength) || *rule->canary != row.object.canary_token) return false;
  if (!is_lower_hex(row.sha256, kHexTokenLength)) return false;
  if (row.bytes < 1 || row.bytes > kMaxDecoyFileBytes) return false;
  const fs::path locator = utf8_path(row.locator);
  if (!locator.is_absolute()) return false;
  const std::string name = path_utf8(locator.filename());
  if (std::find(rule->names.begin(), rule->names.end(), name) == rule->names.end()) return false;
  const fs::path parent = locator.parent_path();
  // Paths are compared element by element without resolving "..", so a locator that leaves the
  // cache folder and returns does not match.
  return std::find(cache_dirs.begin(), cache_dirs.end(), parent) != cache_dirs.end();
}

bool cleanup_noise_artifacts(const Row& row, const std::vector<fs::path>& cache_dirs) {
  switch (row.object.kind.tag()) {
    case NoiseKindTag::FakeRoute:
    case NoiseKindTag::EnvVar:
    // These kinds leave no artefact to delete here; a listener ends with its process at the
    // latest.
    case NoiseKindTag::LocalEndpoint: return true;
    case NoiseKindTag::RegistryKey: return cleanup_registry(row);
    case NoiseKindTag::TempFile:
    case NoiseKindTag::SharedMemory: return cleanup_file(row, cache_dirs);
  }
  // Reached only when the tag matches no enumerator; false keeps the row.
  return false;
}

std::uint64_t sweep_noise_state_dir(const fs::path& state_dir) {
  // The permitted folders come from this process's own configuration, not from the marker, so a
  // marker cannot widen where files are removed.
  const std::vector<fs::path> cache_dirs = noise_cache_dirs(noise_runtime_dirs(state_dir).base_dirs);
  std::vector<fs::path> markers;
  (void)platform::list_folder(state_dir, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
    if (is_marker_name(path_utf8(e.name))) markers.push_back(state_dir / e.name);
    return true;
  });
  std::sort(markers.begin(), markers.end());

  std::uint64_t removed = 0;
  for (const fs::path& path : markers) {
    Result<std::string> bytes = read_regular_file_bounded(path, kMaxMarkerBytes);
    if (!bytes) continue;
    Result<NoiseMarker> marker = parse_noise_marker(*bytes);
    if (!marker || marker->marker != kNoiseMarker) continue;
    // One row that fails disqualifies the whole marker: none of its rows is cleaned and the file
    // stays.
    if (!std::all_of(marker->rows.begin(), marker->rows.end(),
                     [&](const Row& r) { return is_own_noise_row(r, cache_dirs); })) {
      continue;
    }
    // A marker with our own pid may belong to a live engine here or to an ended process whose pid
    // was reused. Only when no engine is alive can it be treated as a leftover.
    if (marker->pid == own_pid()) {
      if (live_decoy_engines().load(std::memory_order_acquire) > 0) continue;
    } else if (platform::process_table().is_running(marker->pid)) {
      continue;
    }
    // After a partial clean-up the marker stays for a later sweep. Rows whose artefacts have gone
    // by then succeed again and are counted again.
    bool all_gone = true;
    for (const Row& r : marker->rows) {
      if (cleanup_noise_artifacts(r, cache_dirs)) {
        ++removed;
      } else {
        all_gone = false;
      }
    }
    if (all_gone) (void)platform::remove_file(path);
  }
  return removed;
}

std::uint64_t sweep_leftover_decoys() {
  return sweep_noise_state_dir(skarn_dir() / "noise") + sweep_noise_state_dir(enigma_dir());
}

std::uint64_t remove_empty_cache_dirs(const std::vector<fs::path>& cache_dirs) {
  std::uint64_t removed = 0;
  for (const fs::path& dir : cache_dirs) {
    // Asked again before each folder, so an engine started meanwhile ends the loop.
    if (live_decoy_engines().load(std::memory_order_acquire) != 0) break;
    if (!is_private_path(dir, true)) continue;
    bool empty = true;
    const std::error_code listed =
        platform::list_folder(dir, platform::ListFolderLink::Follow, [&](const platform::ListedEntry&) {
          // One entry settles the question, so the listing is stopped there.
          empty = false;
          return false;
        });
    if (listed || !empty) continue;
    // Removes only an empty folder; one that gained an entry meanwhile stays.
    bool gone = false;
    if (!platform::remove_entry(dir, &gone) && gone) ++removed;
  }
  return removed;
}

}  // namespace velk::skarn::noise

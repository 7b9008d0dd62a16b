/*
 * Names quarantine sets and their items, writes the set's record files and tells whether a set is
 * still being filled. A set starts with an owner file, gets a journal before items move and ends
 * with a manifest that replaces the journal. Recovery relies on that order and on
 * set_owner_running, which combines the pid on disk with an in-process registry kept by FillingSet
 * objects.
 */
#include "set_records.h"

#include <atomic>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>
#include <velk/platform/process_identity.h>
#include <velk/platform/process_table.h>

#include "support/clock.h"
#include "support/fault_point.h"
#include "support/files.h"
#include "support/hash.h"
#include "velk/base/json/codec.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/base/time.h"

namespace velk::quarantine {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> batch_counter{0};

// The longest name of one path component, and what the permission sidecar
// adds to an item's name.
constexpr std::size_t kNameMaxBytes = 255;
constexpr std::string_view kSidecarSuffix = ".permissions.json";

struct FillingRegistry {
  std::mutex mu;
  // A multiset, so when two objects mark the same set, the end of one leaves the other's mark in
  // place.
  std::multiset<fs::path> sets;
};
FillingRegistry& filling() {
  static FillingRegistry r;
  return r;
}

// Resolves links so that a set marked through one path is found through another; if that fails,
// the path is only normalised as text.
fs::path registry_key(const fs::path& set) {
  fs::path p;
  return platform::weakly_canonical(set, p) ? set.lexically_normal() : p;
}

}  // namespace

std::string record_time_now() { return rfc3339_exact(platform::clock().wall_now(), false); }

std::string new_quarantine_batch_id() {
  const std::uint64_t n = batch_counter.fetch_add(1);
  return fmt::format("opt-{}-{}-{}", format_time(platform::clock().wall_now(), "%Y%m%dT%H%M%S", TimeZone::Utc),
                     platform::process_identity().pid(), n);
}

std::string quarantined_name(std::size_t position, const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = "item";
  std::string out = fmt::format("{:03}_{}", position, name);
  // The item's sidecar adds its suffix to this name, and both must fit in
  // one path component; a longer name is told apart by a digest of it (the
  // manifest keeps the original path, and with it the name).
  if (out.size() + kSidecarSuffix.size() > kNameMaxBytes) {
    // The suffix takes 17 bytes, which leaves 238 for the item: with a three-digit position, a
    // name over 234 bytes is replaced, giving for example "007_long-" and 16 digits.
    out = fmt::format("{:03}_long-{}", position, sha256_hex(name).substr(0, 16));
  }
  return out;
}

Status write_quarantine_intent(const fs::path& set, const QuarantineIntent& intent) {
  return atomic_write_private(set / kIntentFile, json::encode_pretty(intent));
}

Status write_quarantine_manifest(const fs::path& set, std::string_view id, std::string_view module,
                                 std::vector<QuarantineEntry> entries, std::uint64_t total_bytes) {
  QuarantineBatch batch{std::string(id), std::string(module), record_time_now(), std::move(entries), total_bytes};
  // The journal goes only after the manifest is in place. A stop between the two leaves both, and
  // recovery then just clears the journal; a failed write keeps the journal to recover from.
  if (auto st = atomic_write_private(set / kManifestFile, json::encode_pretty(batch)); !st) return st;
  fault_point("qset.manifest-renamed");
  (void)platform::remove_file(set / kIntentFile);
  (void)platform::remove_file(set / utf8_path(std::string(kIntentFile) + ".tmp"));
  return {};
}

Result<QuarantineIntent> parse_quarantine_intent(std::string_view text) {
  return json::decode_text<QuarantineIntent>(text);
}

Status write_set_owner(const fs::path& set) {
  return atomic_write_private(set / kOwnerFile, json::encode_pretty(SetOwner{platform::process_identity().pid()}));
}

bool set_owner_running(const fs::path& set) {
  auto text = read_file_bounded(set / kOwnerFile, 4096);
  if (!text) return false;
  auto owner = json::decode_text<SetOwner>(*text);
  if (!owner) return false;
  // This process is running by definition, so its pid proves nothing, and it may be a reused
  // number from an earlier run. Only a live FillingSet counts.
  if (owner->pid == platform::process_identity().pid()) {
    auto& r = filling();
    std::lock_guard g(r.mu);
    return r.sets.count(registry_key(set)) != 0;
  }
  return platform::process_table().is_running(owner->pid);
}

FillingSet::FillingSet(fs::path set) : set_(registry_key(set)) {
  auto& r = filling();
  std::lock_guard g(r.mu);
  r.sets.insert(set_);
}

FillingSet::~FillingSet() {
  auto& r = filling();
  std::lock_guard g(r.mu);
  if (auto it = r.sets.find(set_); it != r.sets.end()) r.sets.erase(it);
}

}  // namespace velk::quarantine

#include "quarantine/restore_rescan/restore_rescan.h"

#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>

#include "quarantine/path_guard/path_guard.h"
#include "quarantine/path_guard/quarantine_paths.h"
#include "quarantine/sets/sets.h"
#include "scanning/av_service/av_service.h"
#include "scanning/rules/rules.h"
#include "scanning/self_exclude/self_exclude.h"
#include "support/files.h"
#include "velk/base/json/codec.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/removal/confirm.h"
#include "velk/removal/seal.h"
#include "velk/removal/seal_tree.h"

namespace velk::quarantine {

namespace fs = std::filesystem;

namespace {

// What the rescan reads of a manifest: of each entry its quarantined name
// and original path; every other key is ignored, so that the manifests of
// quarantine sets and of the threat quarantine both read.
struct RescanEntry {
  std::string originalPath;
  std::string quarantinedName;
};
struct RescanManifest {
  std::vector<RescanEntry> entries;
};

// A manifest is a small file; a far larger one is not a manifest.
constexpr std::uint64_t kManifestMaxBytes = 64ull << 20;
constexpr std::uint8_t kRescanOrigin = 3;

// The verdicts a restore request reached, kept for as long as the second
// confirmation it may ask for lives, so that the confirmed request judges
// each file as the first did without decrypting and scanning it again. A
// verdict holds only for the sealed payload it was reached on: the same set,
// the same path, the same size, nonce and tag. The tag authenticates the
// whole ciphertext under that nonce, and the restore's unseal checks it, so
// different bytes behind the same identity never open. Unsealed files are
// not remembered.
class VerdictMemory {
 public:
  std::optional<RescanVerdict> find(const std::string& key, const std::string& identity) {
    const std::lock_guard lock(mu_);
    sweep();
    auto it = kept_.find(key);
    if (it == kept_.end() || it->second.identity != identity) return std::nullopt;
    if (!(platform::clock().monotonic_now() < it->second.expiry)) return std::nullopt;
    return it->second.verdict;
  }
  void keep(std::string key, std::string identity, RescanVerdict verdict) {
    const std::lock_guard lock(mu_);
    sweep();
    if (kept_.size() >= kMaxKept && !kept_.contains(key)) return;
    kept_[std::move(key)] = Kept{std::move(identity), verdict,
                                 platform::clock().monotonic_now() + removal::kConfirmationLifetime};
  }

 private:
  struct Kept {
    std::string identity;
    RescanVerdict verdict = RescanVerdict::NotChecked;
    std::chrono::steady_clock::time_point expiry;
  };
  static constexpr std::size_t kMaxKept = 200'000;
  // Expired verdicts go at most once a second; one found expired is never used.
  void sweep() {
    const auto now = platform::clock().monotonic_now();
    if (now < next_sweep_) return;
    next_sweep_ = now + std::chrono::seconds(1);
    std::erase_if(kept_, [now](const auto& kv) { return !(now < kv.second.expiry); });
  }
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_sweep_{};
  std::map<std::string, Kept> kept_;
};

VerdictMemory& verdict_memory() {
  static VerdictMemory memory;
  return memory;
}

// The identity of a sealed payload: its size, its magic and nonce, and its
// tag. Nothing for a file that is not sealed or cannot be read.
std::optional<std::string> sealed_identity(const fs::path& path) {
  platform::OpenedFile file = platform::open_for_read_nofollow(path);
  if (!file.ok()) return std::nullopt;
  platform::FileInfo info;
  if (platform::stat_fd(file.fd.get(), info) || !info.regular || info.size < removal::kSealedMinBytes) {
    return std::nullopt;
  }
  std::string id(removal::kSealHeaderBytes + removal::kSealTagBytes, '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(id.data());
  std::error_code ec;
  if (platform::read_at(file.fd.get(), {bytes, removal::kSealHeaderBytes}, 0, ec) !=
          static_cast<std::ptrdiff_t>(removal::kSealHeaderBytes) ||
      platform::read_at(file.fd.get(), {bytes + removal::kSealHeaderBytes, removal::kSealTagBytes},
                        info.size - removal::kSealTagBytes, ec) != static_cast<std::ptrdiff_t>(removal::kSealTagBytes)) {
    return std::nullopt;
  }
  const std::string_view magic(id.data(), removal::kSealMagic.size());
  if (magic != removal::kSealMagic && magic != removal::kBoundSealMagic) return std::nullopt;
  return std::to_string(info.size) + ":" + id;
}

// The verdict on one file of `set`: the kept one when `use_kept` (a request
// that brings the confirmation an earlier one asked for) and the payload is
// the one it was reached on, else a fresh rescan, kept for the next request.
Result<RescanVerdict> judge_file(const fs::path& path, const fs::path& set, bool use_kept) {
  const std::optional<std::string> identity = sealed_identity(path);
  const std::string key = path_utf8(set.lexically_normal()) + '\n' + path_utf8(path.lexically_normal());
  if (identity && use_kept) {
    if (auto kept = verdict_memory().find(key, *identity)) return *kept;
  }
  auto verdict = rescan_quarantined_file(path, set);
  // Kept only when the payload did not change while it was scanned.
  if (verdict && identity && sealed_identity(path) == identity) verdict_memory().keep(key, *identity, *verdict);
  return verdict;
}

struct ItemState {
  bool detected = false;
  bool unchecked = false;
};

// Walks a folder item of `set` without following links; the first detected
// file ends the walk.
void rescan_folder(const fs::path& folder, const fs::path& set, bool use_kept, ItemState& state) {
  // A folder below that cannot be listed ends the walk unchecked.
  platform::WalkOptions options;
  options.links = platform::Links::NotFollowed;
  options.root_link = platform::Links::NotFollowed;
  options.errors = platform::WalkErrors::Stop;
  const platform::WalkResult walked = platform::FolderWalk(folder, options).run([&](const platform::WalkEntry& e) {
    if (e.kind == platform::EntryKind::Folder) return platform::WalkStep::Continue;
    if (e.kind != platform::EntryKind::Regular) {  // a link, a device or a pipe
      state.unchecked = true;
      return platform::WalkStep::Continue;
    }
    auto verdict = judge_file(e.path, set, use_kept);
    if (!verdict || *verdict == RescanVerdict::NotChecked) {
      state.unchecked = true;
    } else if (*verdict == RescanVerdict::Detected) {
      state.detected = true;
      return platform::WalkStep::Stop;
    }
    return platform::WalkStep::Continue;
  });
  if (walked.error && !state.detected) state.unchecked = true;
}

}  // namespace

}  // namespace velk::quarantine

template <>
struct velk::json::RecordShape<velk::quarantine::RescanEntry> {
  using T = velk::quarantine::RescanEntry;
  static constexpr std::string_view name = "RescanEntry";
  static constexpr auto fields =
      std::tuple{default_field("originalPath", &T::originalPath), field("quarantinedName", &T::quarantinedName)};
};

template <>
struct velk::json::RecordShape<velk::quarantine::RescanManifest> {
  using T = velk::quarantine::RescanManifest;
  static constexpr std::string_view name = "RescanManifest";
  static constexpr auto fields = std::tuple{field("entries", &T::entries)};
};

namespace velk::quarantine {

Result<std::vector<QuarantineEntryName>> parse_rescan_manifest(std::string_view text) {
  auto manifest = json::decode_text<RescanManifest>(text);
  if (!manifest) return err(manifest.error());
  std::vector<QuarantineEntryName> out;
  out.reserve(manifest->entries.size());
  for (RescanEntry& e : manifest->entries) out.push_back({std::move(e.originalPath), std::move(e.quarantinedName)});
  return out;
}

std::string restore_confirmation_detail(const std::vector<std::string>& still_detected,
                                        const std::vector<std::string>& not_checked) {
  std::string out = "RESTORE_STILL_MATCHES";
  for (const std::string& n : still_detected) out += "\nitem: " + n;
  for (const std::string& n : not_checked) out += "\nunchecked: " + n;
  return out;
}

Result<RescanVerdict> rescan_quarantined_file(const fs::path& path) {
  return rescan_quarantined_file(path, path.parent_path());
}

Result<RescanVerdict> rescan_quarantined_file(const fs::path& path, const fs::path& set) {
  auto copy = removal::open_scan_copy(path, set);
  if (!copy) return err(copy.error());
  const fs::path& readable = copy->path();
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (platform::kind(readable, platform::Links::NotFollowed, kind) || kind != platform::EntryKind::Regular) {
    return RescanVerdict::NotChecked;
  }
  std::uintmax_t size = 0;
  if (platform::file_size(readable, size)) return RescanVerdict::NotChecked;
  if (is_self_path(readable) || self_binary_match(readable)) return RescanVerdict::NotChecked;
  auto hits = scan_content(readable, kRescanOrigin);
  if (!hits) return RescanVerdict::NotChecked;
  if (!hits->empty()) return RescanVerdict::Detected;
  auto outcome = scanning::av_service_scan(readable);
  if (!outcome) return err(outcome.error());
  if (is_clean(*outcome)) return size > kRescanCleanLimitBytes ? RescanVerdict::NotChecked : RescanVerdict::Clean;
  if (std::holds_alternative<ScanInconclusive>(*outcome)) return RescanVerdict::NotChecked;
  return RescanVerdict::Detected;
}

RescanDecision rescan_before_restore(std::string_view batch_id, std::optional<std::string_view> item,
                                     std::optional<std::string_view> confirmation_token) {
  const fs::path root = quarantine_root();
  auto set = resolve_quarantine_path(root, batch_id);
  if (!set) return RescanFail{"quarantine set not found: " + set.error()};
  auto text = read_file_bounded(*set / "manifest.json", kManifestMaxBytes);
  if (!text) return RescanFail{"quarantine set details are missing"};
  auto manifest = parse_rescan_manifest(*text);
  if (!manifest) return RescanFail{"quarantine set details could not be read"};
  if (item) {
    bool found = false;
    for (const QuarantineEntryName& e : *manifest) found = found || e.quarantinedName == *item;
    if (!found) return RescanFail{"that item is not in this quarantine set"};
  }

  // A request that brings a confirmation takes the verdicts the request
  // that asked for it reached, where the payload is still the same.
  const bool use_kept = confirmation_token && !trim_white_space(*confirmation_token).empty();
  RescanNeedsConfirmation flagged;
  for (const QuarantineEntryName& e : *manifest) {
    if (item && e.quarantinedName != *item) continue;
    const std::string shown = quarantined_original_name(e.originalPath, e.quarantinedName);
    // The name as the manifest gives it must stay one plain name inside the set.
    if (!check_quarantine_leaf(e.quarantinedName) || !resolve_quarantine_path(root, batch_id, e.quarantinedName)) {
      flagged.notChecked.push_back(shown);
      continue;
    }
    const fs::path path = *set / utf8_path(e.quarantinedName);
    platform::EntryKind kind = platform::EntryKind::Missing;
    const std::error_code ec = platform::kind(path, platform::Links::NotFollowed, kind);
    if (!ec && kind == platform::EntryKind::Missing) continue;  // nothing left to check
    ItemState state;
    if (ec || kind == platform::EntryKind::Link) {
      state.unchecked = true;
    } else if (kind == platform::EntryKind::Folder) {
      rescan_folder(path, *set, use_kept, state);
    } else if (kind == platform::EntryKind::Regular) {
      auto verdict = judge_file(path, path.parent_path(), use_kept);
      if (!verdict) return RescanFail{verdict.error()};
      state.detected = *verdict == RescanVerdict::Detected;
      state.unchecked = *verdict == RescanVerdict::NotChecked;
    } else {
      state.unchecked = true;  // a device or pipe is never opened
    }
    if (state.detected) {
      flagged.stillDetected.push_back(shown);
    } else if (state.unchecked) {
      flagged.notChecked.push_back(shown);
    }
  }
  if (flagged.stillDetected.empty() && flagged.notChecked.empty()) return RescanProceed{};

  std::string subject = "restore:" + std::string(batch_id);
  if (item) subject += ":" + std::string(*item);
  if (confirmation_token) {
    const std::string_view trimmed = trim_white_space(*confirmation_token);
    if (!trimmed.empty()) {
      if (auto st = removal::verify_purge_confirmation(subject, trimmed); !st) return RescanFail{st.error()};
      return RescanProceed{};
    }
  }
  return flagged;
}

}  // namespace velk::quarantine

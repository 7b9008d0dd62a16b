#include "care/declutter/declutter.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "care/cleanup/cleanup.h"
#include "maintenance/session_metrics/capped_dir_size.h"
#include "support/clock.h"
#include "velk/base/bytes.h"
#include "velk/base/paths.h"
#include "velk/base/siphash.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/clock.h"
#include "velk/platform/environment.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"

namespace velk::care {
namespace {

namespace fs = std::filesystem;
using Deadline = std::chrono::steady_clock::time_point;

constexpr std::int64_t kTicksPerDay = 864'000'000'000LL;

bool passed(Deadline deadline) { return platform::clock().monotonic_now() >= deadline; }

std::string display_text(const fs::path& path) { return utf8_lossy(path_utf8(path)); }

// The last component, trailing separators aside; the whole text when there
// is none (a root).
std::string display_name(const fs::path& path) {
  fs::path p = path;
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p.has_filename() ? display_text(p.filename()) : display_text(path);
}

bool is_folder_followed(const fs::path& path) {
  return platform::kind(path, platform::Links::Followed) == platform::EntryKind::Folder;
}

// A link listed as itself: its text and its own size, nothing below it.
SpaceMapNode link_node(const fs::path& path, std::string name) {
  SpaceMapNode node;
  node.path = display_text(path);
  node.name = std::move(name);
  platform::EntryInfo info;
  if (!platform::entry_info(path, info)) node.sizeBytes = info.size;
  node.linkTarget = utf8_lossy(info.link_target);
  return node;
}

// How many names a file has, when that is more than one.
std::optional<std::uint64_t> extra_names(const fs::path& path) {
  platform::EntryInfo info;
  if (platform::entry_info(path, info) || info.kind != platform::EntryKind::Regular || info.names < 2) {
    return std::nullopt;
  }
  return info.names;
}

std::uint64_t leaf_folder_size(const fs::path& path) {
  std::uint64_t budget = kLeafSizeFiles;
  return maintenance::capped_dir_size(path, platform::clock().monotonic_now() + kLeafSizeBudget, budget);
}

std::optional<std::string> env_utf8(std::string_view name) {
  auto value = platform::environment().get(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

fs::path home_folder() {
  if (auto v = env_utf8("USERPROFILE")) return utf8_path(*v);
  if (auto v = env_utf8("HOME")) return utf8_path(*v);
  return {};
}

class SipDuplicateHasher final : public DuplicateHasher {
 public:
  void begin(std::uint64_t length) override {
    hasher_ = SipHash13();
    std::array<std::uint8_t, 8> le{};
    for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<std::uint8_t>(length >> (8 * i));
    hasher_.update(le);
  }
  void update(std::span<const std::uint8_t> bytes) override { hasher_.update(bytes); }
  std::uint64_t finish() override { return hasher_.finish(); }

 private:
  SipHash13 hasher_;
};

// One duplicate candidate as the listing saw it.
struct Candidate {
  fs::path path;
  std::string text;
};

// A candidate opened and hashed: the open file, so that the bytes compared
// later are those of the very file hashed, and how many bytes were hashed.
struct HashedFile {
  const Candidate* candidate = nullptr;
  platform::UniqueFd fd;
  std::uint64_t hashed = 0;
  std::string hash;
};

// Opens without following a link and without waiting (a FIFO put in place of
// the listed file must not hold the scan), and reads only a regular file of
// 1 byte to 64 MiB; anything else is skipped.
std::optional<HashedFile> hash_file(const Candidate& candidate, DuplicateHasher& hasher,
                                    std::vector<std::uint8_t>& buffer) {
  platform::OpenedFile opened = platform::open_for_read_nofollow(candidate.path);
  if (!opened.ok()) return std::nullopt;
  platform::FileInfo info;
  if (platform::stat_fd(opened.fd.get(), info) || !info.regular) return std::nullopt;
  if (info.size == 0 || info.size > kHashedMaxBytes) return std::nullopt;
  platform::advise_sequential(opened.fd.get());
  hasher.begin(info.size);
  std::uint64_t done = 0;
  while (done < info.size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashReadBytes, info.size - done));
    std::error_code ec;
    const std::ptrdiff_t got = platform::read_at(opened.fd.get(), std::span(buffer.data(), want), done, ec);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    done += static_cast<std::uint64_t>(got);
  }
  HashedFile out;
  out.candidate = &candidate;
  out.fd = std::move(opened.fd);
  out.hashed = done;
  out.hash = fmt::format("{:016x}", hasher.finish());
  return out;
}

// Reads `want` bytes at `offset` into `out`; false when the file gives fewer
// or the read fails.
bool read_piece(const HashedFile& file, std::uint64_t offset, std::size_t want, std::vector<std::uint8_t>& out) {
  std::size_t have = 0;
  while (have < want) {
    std::error_code ec;
    const std::ptrdiff_t got =
        platform::read_at(file.fd.get(), std::span(out.data() + have, want - have), offset + have, ec);
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

// Splits `set` (indexes into `files`, all with the same number of bytes
// hashed) into the sets whose bytes are equal, reading every file once, 64
// KiB at a time, side by side. Sets of one file are dropped as soon as they
// appear; a file that cannot be read again leaves.
std::vector<std::vector<std::size_t>> split_by_bytes(const std::vector<HashedFile>& files,
                                                     std::vector<std::size_t> set) {
  const std::uint64_t length = files[set.front()].hashed;
  std::vector<std::vector<std::size_t>> open = {std::move(set)};
  std::vector<std::vector<std::uint8_t>> firsts;  // the piece of each part's first file
  std::vector<std::uint8_t> piece(kHashReadBytes);
  for (std::uint64_t offset = 0; offset < length && !open.empty(); offset += kHashReadBytes) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashReadBytes, length - offset));
    std::vector<std::vector<std::size_t>> next;
    for (const std::vector<std::size_t>& current : open) {
      std::vector<std::vector<std::size_t>> parts;
      firsts.clear();
      for (std::size_t i : current) {
        if (!read_piece(files[i], offset, want, piece)) continue;
        std::size_t p = 0;
        while (p < parts.size() && !std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(want),
                                               firsts[p].begin())) {
          ++p;
        }
        if (p == parts.size()) {
          parts.emplace_back();
          firsts.emplace_back(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(want));
        }
        parts[p].push_back(i);
      }
      for (std::vector<std::size_t>& part : parts) {
        if (part.size() >= 2) next.push_back(std::move(part));
      }
    }
    open = std::move(next);
  }
  return open;
}

// The groups of one size: by hash text, then each hash's files split into
// the sets of equal bytes; a set of two or more paths is a group, with the
// hash its files share. Groups come in the order of their first file.
void group_one_size(std::uint64_t size, const std::vector<Candidate>& candidates, DuplicateHasher& hasher,
                    std::vector<DuplicateFileGroup>& out) {
  std::vector<std::uint8_t> buffer(kHashReadBytes);
  std::vector<HashedFile> files;
  std::vector<platform::FileId> seen;  // a second name of a file already taken is no duplicate
  for (const Candidate& c : candidates) {
    auto hashed = hash_file(c, hasher, buffer);
    if (!hashed) continue;
    platform::FileId id;
    if (!platform::file_id_of(hashed->fd.get(), id)) {
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
    }
    files.push_back(std::move(*hashed));
  }
  // Files of one hash and one hashed length, in the order found.
  std::vector<std::vector<std::size_t>> same;
  std::unordered_map<std::string, std::size_t> set_of;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string key = files[i].hash + ":" + std::to_string(files[i].hashed);
    auto [it, fresh] = set_of.try_emplace(key, same.size());
    if (fresh) same.emplace_back();
    same[it->second].push_back(i);
  }
  std::vector<std::vector<std::size_t>> equal;
  for (std::vector<std::size_t>& set : same) {
    if (set.size() < 2) continue;
    for (std::vector<std::size_t>& part : split_by_bytes(files, std::move(set))) equal.push_back(std::move(part));
  }
  std::sort(equal.begin(), equal.end(),
            [](const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) { return a.front() < b.front(); });
  for (const std::vector<std::size_t>& set : equal) {
    DuplicateFileGroup group;
    group.sizeBytes = size;
    group.hash = files[set.front()].hash;
    for (std::size_t i : set) group.paths.push_back(files[i].candidate->text);
    out.push_back(std::move(group));
  }
}

// The large & old items and the duplicate candidates of the scanned
// folders, one level deep, from one listing of each folder. Each list ends
// at its own cap or at the deadline.
struct ListingPasses {
  std::vector<LargeOldItem> large_old;
  bool large_done = false;
  std::vector<std::pair<std::uint64_t, std::vector<Candidate>>> size_groups;  // in order of first size found
  std::unordered_map<std::uint64_t, std::size_t> group_of_size;
  std::size_t candidates = 0;
  bool duplicates_done = false;

  void run(const std::vector<fs::path>& folders, Deadline deadline) {
    const std::int64_t now_ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(platform::clock().wall_now().time_since_epoch())
            .count() /
        100;
    for (const fs::path& folder : folders) {
      if (large_done && duplicates_done) break;
      platform::list_folder(folder, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& entry) {
        const bool late = passed(deadline);
        if (late || large_old.size() >= kLargeOldCap) large_done = true;
        if (late || candidates >= kDuplicateCandidateCap) duplicates_done = true;
        if (large_done && duplicates_done) return false;
        if (entry.kind == platform::EntryKind::Folder) return true;
        if (!large_done && entry.size >= kLargeFileBytes) {
          const std::int64_t age = now_ticks > entry.mtime_ticks ? (now_ticks - entry.mtime_ticks) / kTicksPerDay : 0;
          if (static_cast<std::uint64_t>(age) >= kOldFileDays) {
            large_old.push_back(LargeOldItem{display_text(folder / entry.name), entry.size,
                                             static_cast<std::uint64_t>(age), std::string(kLargeOldNote),
                                             extra_names(folder / entry.name)});
          }
        }
        // Links are listed with no length, so only files the listing saw
        // as files become candidates.
        if (!duplicates_done && entry.kind == platform::EntryKind::Regular && entry.size >= kDuplicateMinBytes) {
          auto [it, fresh] = group_of_size.try_emplace(entry.size, size_groups.size());
          if (fresh) size_groups.emplace_back(entry.size, std::vector<Candidate>{});
          fs::path path = folder / entry.name;
          std::string text = display_text(path);
          size_groups[it->second].second.push_back(Candidate{std::move(path), std::move(text)});
          ++candidates;
        }
        return true;
      });
    }
    std::stable_sort(large_old.begin(), large_old.end(),
                     [](const LargeOldItem& a, const LargeOldItem& b) { return a.sizeBytes > b.sizeBytes; });
  }
};

bool names_users_folder(std::string_view root) {
  return root == "~" || root.ends_with("/Users") || root.ends_with("\\Users");
}

}  // namespace

fs::path expand_home_path(std::string_view text) {
  if (text == "~") return home_folder();
  if (text.size() > 1 && text.starts_with("~/")) {
    std::string rest(text.substr(2));
    std::replace(rest.begin(), rest.end(), '/', '\\');
    return join_components(home_folder(), rest);
  }
  return utf8_path(text);
}

SpaceMapNode build_folder_tree(const fs::path& path, int level, Deadline deadline) {
  SpaceMapNode node;
  node.path = display_text(path);
  node.name = display_name(path);
  node.isDir = is_folder_followed(path);
  if (node.isDir && !passed(deadline)) {
    const std::error_code ec =
        platform::list_folder(path, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& entry) {
          if (node.children.size() >= kTreeChildCap || passed(deadline)) {
            node.truncated = true;
            return false;
          }
          const std::string raw = path_utf8(entry.name);
          const std::string name = is_valid_utf8(raw) ? raw : std::string();
          if (name.starts_with('.')) return true;
          const fs::path child_path = path / entry.name;
          if (entry.kind == platform::EntryKind::Link) {
            node.children.push_back(link_node(child_path, name));
            return true;
          }
          if (level == 0) {
            if (name == "Library" || equals_ignore_ascii_case(name, "AppData")) return true;
            node.children.push_back(build_folder_tree(child_path, 1, deadline));
            return true;
          }
          SpaceMapNode leaf;
          leaf.path = display_text(child_path);
          leaf.name = name;
          leaf.isDir = entry.kind == platform::EntryKind::Folder;
          leaf.sizeBytes = leaf.isDir ? leaf_folder_size(child_path) : entry.size;
          if (entry.kind == platform::EntryKind::Regular) leaf.linkCount = extra_names(child_path);
          node.children.push_back(std::move(leaf));
          return true;
        });
    if (ec) {
      node.children.clear();
      node.truncated = false;
    }
    std::stable_sort(node.children.begin(), node.children.end(),
                     [](const SpaceMapNode& a, const SpaceMapNode& b) { return a.sizeBytes > b.sizeBytes; });
    for (const SpaceMapNode& child : node.children) node.sizeBytes = bin::sat_add(node.sizeBytes, child.sizeBytes);
    return node;
  }
  platform::FileInfo info;
  if (!node.isDir && !platform::stat_path(path, info) && info.regular) {
    node.sizeBytes = info.size;
    node.linkCount = extra_names(path);
    return node;
  }
  node.sizeBytes = leaf_folder_size(path);
  return node;
}

void serialize_space_map_node(const SpaceMapNode& node, json::Writer& w) { json::write(w, node); }

DeclutterReport declutter_worker(std::string_view root) {
  DeclutterReport report;
  const fs::path resolved = expand_home_path(root);
  const Deadline deadline = platform::clock().monotonic_now() + kDeclutterBudget;

  const bool root_is_folder = is_folder_followed(resolved);
  if (root_is_folder) {
    report.root = build_folder_tree(resolved, 0, deadline);
  } else {
    report.root.path = display_text(resolved);
    report.root.name = report.root.path;
  }

  std::vector<fs::path> folders;
  if (root_is_folder) folders.push_back(resolved);
  const fs::path base = names_users_folder(root) ? expand_home_path("~") : resolved;
  for (const char* name : {"Downloads", "Desktop", "Documents"}) folders.push_back(base / name);

  ListingPasses passes;
  passes.run(folders, deadline);
  report.largeOld = std::move(passes.large_old);

  SipDuplicateHasher sip;
  DuplicateHasher* replaced = overridden<DuplicateHasher>();
  DuplicateHasher& hasher = replaced != nullptr ? *replaced : sip;
  for (const auto& [size, candidates] : passes.size_groups) {
    if (candidates.size() < 2) continue;
    if (passed(deadline)) continue;
    group_one_size(size, candidates, hasher, report.duplicates);
  }
  std::stable_sort(report.duplicates.begin(), report.duplicates.end(),
                   [](const DuplicateFileGroup& a, const DuplicateFileGroup& b) {
                     return bin::sat_mul(a.paths.size(), a.sizeBytes) > bin::sat_mul(b.paths.size(), b.sizeBytes);
                   });
  if (report.duplicates.size() > kDuplicateGroupCap) report.duplicates.resize(kDuplicateGroupCap);

  report.note = std::string(kDeclutterNote);
  report.scannedAt = now_rfc3339_exact();
  return report;
}

DeclutterReport declutter_failure_report() {
  DeclutterReport report;
  report.note = std::string(kDeclutterWorkerFailedNote);
  report.scannedAt = now_rfc3339_exact();
  return report;
}

Result<std::string> serialize_declutter_report(const DeclutterReport& report) { return json::encode(report); }

}  // namespace velk::care

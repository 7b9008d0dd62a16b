// The quarantine path guard: system, program, shared and administrative-share
// locations and the quarantine itself are never moved, scanned into the
// vault or watched by the controlled engine.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <velk/platform/file_ops.h>

#include "velk/base/result.h"

namespace velk::quarantine {

// True when the guard refuses the path, judged on the path as given and on
// its canonical form when it has one. Never fails.
bool is_protected_path(std::string_view path);

// The quarantine root: OSTEL_QUARANTINE_ROOT (trimmed) when set and not
// blank, else <LocalAppData>/OSTEL/Quarantine. Resolved afresh on every call.
std::filesystem::path quarantine_root();

// The guard text of a path: lower case (Unicode), "/" turned into "\", the
// "\\?\" and "\??\" prefixes dropped ("\\?\UNC\" and "\??\UNC\" become "\\").
std::string normalize_guard_path(std::string_view path);

// True when one of the guard's rules holds for the path as given (its text
// only; nothing is resolved).
bool is_protected_literal_path(std::string_view path);

// The product's own stores (the quarantine and engine vault, the ledgers,
// the device-assurance cases, the resident's runtime and state folders, the
// handover and fleet stores, the sealing key's folder and the other stores
// of support/paths.h): true when the path is one of them, lies below one,
// or holds one (LOCALAPPDATA as a whole). Judged on guard texts, as given
// and for each store also by its canonical path.
bool is_product_store_path(std::string_view path);

// The same judgement with the stores resolved once, for a caller that checks
// many paths against one state of the environment.
class ProductStores {
 public:
  ProductStores();
  bool meets(std::string_view path) const;

 private:
  std::vector<std::string> texts_;
};

// Where an entry really is: its parent folder resolved (every link on the
// way followed) joined with its own last name, which is not followed. A path
// without a last name (a root) is resolved whole. The error text of the
// system when the parent cannot be resolved.
velk::Result<std::filesystem::path> real_location(const std::filesystem::path& path);

// The guard as applied to a path about to be moved into quarantine: the path
// to move, or the refusal text. Only a full path is taken; an entry that is
// a link (a junction or other name-surrogate reparse point) is judged and
// moved as the link itself, at its real location (real_location), and a
// missing entry is given back as it stands. Product stores and the folders
// that hold them are refused like protected paths; a link is refused when
// what it leads to is protected.
velk::Result<std::filesystem::path> validate_quarantine_source(std::string_view path);
velk::Result<std::filesystem::path> validate_quarantine_source(std::string_view path, const ProductStores& stores);

// The answers of the file system that the judgements of many paths at one
// moment share, kept while the object lives on the thread that made it (an
// inner one takes over until it ends): every entry is examined once (a link
// at it not followed) and every folder resolved once; a path whose last
// name is no link resolves as its folder's real path joined with that name,
// as resolving it whole would. It changes no answer, so it belongs only
// around judgements between which nothing is moved.
class JudgementCache {
 public:
  JudgementCache();
  ~JudgementCache();
  JudgementCache(const JudgementCache&) = delete;
  JudgementCache& operator=(const JudgementCache&) = delete;

  // The cache of this thread, or none.
  static JudgementCache* active();

  // `look(path, out)` through the map `memo` of this thread's cache: asked
  // once per path while the cache lives, every time when there is none.
  template <class T, class Look>
  static std::error_code through(std::map<std::filesystem::path, std::pair<std::error_code, T>> JudgementCache::*memo,
                                 const std::filesystem::path& path, T& out, Look&& look) {
    JudgementCache* cache = active();
    if (cache == nullptr) return look(path, out);
    auto& map = cache->*memo;
    auto it = map.find(path);
    if (it == map.end()) {
      T value{};
      const std::error_code ec = look(path, value);
      it = map.emplace(path, std::pair{ec, std::move(value)}).first;
    }
    out = it->second.second;
    return it->second.first;
  }

  std::map<std::filesystem::path, std::pair<std::error_code, velk::platform::EntryInfo>> entries;
  std::map<std::filesystem::path, std::optional<std::filesystem::path>> canonical;       // resolved_path
  std::map<std::filesystem::path, std::pair<std::error_code, std::filesystem::path>> real;  // of folders
  std::map<std::filesystem::path, std::pair<std::error_code, std::filesystem::path>> folders;
  std::map<std::filesystem::path, velk::Result<std::filesystem::path>> restore_folders;

 private:
  JudgementCache* previous_;
};

// platform::entry_info, through the thread's judgement cache when there is one.
std::error_code examined_entry(const std::filesystem::path& path, velk::platform::EntryInfo& out);
// canonical_path (support/path_within.h), through the cache likewise.
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path);

}  // namespace velk::quarantine

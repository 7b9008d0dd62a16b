/*
 * Decides whether a path lies where the quarantine must not reach, and turns an accepted source
 * into the path to move. The rules compare normalized text: lower case, backslashes, no long-path
 * prefix. A path is judged as given and again with its links resolved, since either form can
 * reveal a protected place. validate_quarantine_source adds the check against the product's own
 * store folders. While a JudgementCache object lives, file system lookups on its thread go through
 * it.
 */
#include "quarantine/path_guard/path_guard.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include <velk/platform/file_ops.h>
#include <velk/platform/folders.h>

#include "support/env.h"
#include "support/path_within.h"
#include "support/paths.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"

namespace velk::quarantine {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> canonical_of(std::string_view path) {
  if (path.empty()) return std::nullopt;
  return resolved_path(utf8_path(path));
}

// One pointer per thread: a cache made on one thread is not seen by another, so its lookups need
// no lock.
thread_local JudgementCache* active_cache = nullptr;

// The platform's canonical path of a folder, through the cache.
std::error_code real_folder(const fs::path& folder, fs::path& out) {
  return JudgementCache::through(&JudgementCache::real, folder, out,
                                 [](const fs::path& p, fs::path& o) { return platform::canonical_path(p, o); });
}

// N equals C or lies below it ("C\…").
bool equal_or_under(std::string_view n, std::string_view c) {
  // The byte after c must be a backslash, so "c:\windowsold" is not below "c:\windows". A c that
  // ends in a backslash does not match the names below it, which is why roots are handled apart.
  if (n == c) return true;
  return n.size() > c.size() && n.starts_with(c) && n[c.size()] == '\\';
}

bool contains(std::string_view n, std::string_view fragment) { return n.find(fragment) != std::string_view::npos; }

bool program_folders(std::string_view n) {  // R1
  // The fragments also catch the folder on another drive or in a share, such as "d:\program
  // files\x".
  return n == "c:\\program files" || n == "c:\\program files (x86)" || n.starts_with("c:\\program files\\") ||
         n.starts_with("c:\\program files (x86)\\") || contains(n, "\\program files\\") ||
         contains(n, "\\program files (x86)\\");
}

bool windows_folder(std::string_view n) {  // R2
  return n == "c:\\windows" || n.starts_with("c:\\windows\\") || contains(n, "\\windows\\system32") ||
         contains(n, "\\windows\\syswow64");
}

std::vector<std::string> program_data_candidates() {
  std::vector<std::string> out;
  for (const char* name : {"PROGRAMDATA", "ALLUSERSPROFILE"}) {
    if (auto v = env_trimmed(name)) out.push_back(std::move(*v));
  }
  // A fallback for when neither variable gave a value: a SystemDrive of "C:\" loses its backslash
  // and gives "C:\ProgramData".
  if (out.empty()) {
    if (auto drive = env_text("SystemDrive")) {
      std::string d(velk::trim_unicode_white_space(*drive));
      while (!d.empty() && d.back() == '\\') d.pop_back();
      if (!d.empty()) out.push_back(d + "\\ProgramData");
    }
  }
  return out;
}

bool shared_application_data(std::string_view n) {  // R4
  for (const std::string& candidate : program_data_candidates()) {
    const std::string c = normalize_guard_path(candidate);
    if (c.empty()) continue;
    if (equal_or_under(n, c)) return true;
    // The folder named by the variable may be reached through a link, so its resolved form is
    // compared too.
    if (auto canon = canonical_of(candidate)) {
      const std::string cc = normalize_guard_path(canon->string());
      if (!cc.empty() && equal_or_under(n, cc)) return true;
    }
  }
  // The test of the ending covers the folder itself, which the fragment with a closing backslash
  // misses.
  return contains(n, "\\programdata\\") || (n.size() >= 12 && n.ends_with("\\programdata")) ||
         contains(n, "\\c$\\programdata");
}

bool administrative_share(std::string_view n) {  // R5
  // "\\.\" opens a device path, not a share. Long-path share forms have already become
  // "\\host\..." in normalize_guard_path, so they pass this test as shares.
  if (!n.starts_with("\\\\") || n.starts_with("\\\\.\\")) return false;
  for (std::string_view f : {"\\windows\\system32", "\\windows\\syswow64", "\\program files\\",
                             "\\program files (x86)\\", "\\programdata\\", "\\c$\\windows", "\\c$\\program files",
                             "\\c$\\programdata"}) {
    if (contains(n, f)) return true;
  }
  return false;
}

bool the_quarantine(std::string_view n) {  // R6
  if (contains(n, "\\ostel\\quarantine")) return true;
  const std::string q = normalize_guard_path(quarantine_root().string());
  // An empty q would be a prefix of every path and refuse them all.
  return !q.empty() && n.starts_with(q);
}

bool office_data(std::string_view n) {  // R7
  return contains(n, "\\microsoft\\outlook") || contains(n, "\\microsoft\\office");
}

// This machine's own system locations, from the platform layer. A root ("/")
// is refused only itself, every other location with everything below it.
bool host_system_location(std::string_view n) {
  for (const fs::path& location : platform::folders().system_locations()) {
    const std::string g = normalize_guard_path(location.string());
    if (g.empty()) continue;
    // Normalizing turns "/" into "\", so a closing backslash marks a root here.
    if (g.back() == '\\') {
      if (n == g) return true;
    } else if (equal_or_under(n, g)) {
      return true;
    }
  }
  return false;
}

}  // namespace

fs::path quarantine_root() { return paths::quarantine_root(); }

// Caches nest: the newest is active, and its destructor puts the previous one back. They must
// therefore end on the thread that made them, in reverse order, as scoped objects do.
JudgementCache::JudgementCache() : previous_(active_cache) { active_cache = this; }
JudgementCache::~JudgementCache() { active_cache = previous_; }
JudgementCache* JudgementCache::active() { return active_cache; }

std::error_code examined_entry(const fs::path& path, platform::EntryInfo& out) {
  return JudgementCache::through(&JudgementCache::entries, path, out, [](const fs::path& p, platform::EntryInfo& o) {
    return platform::entry_info(p, o);
  });
}

// Without an active cache this is canonical_path. With one, a path whose last name is no link is
// built from the resolved parent plus that name, so many files in one folder share the work of
// resolving it. The recursion climbs until a cached folder, a link or a root ends it.
std::optional<fs::path> resolved_path(const fs::path& path) {
  JudgementCache* cache = JudgementCache::active();
  if (cache == nullptr) return canonical_path(path);
  if (auto it = cache->canonical.find(path); it != cache->canonical.end()) return it->second;
  std::optional<fs::path> result;
  const fs::path leaf = path.filename();
  const fs::path parent = path.parent_path();
  platform::EntryInfo info;
  bool derived = false;
  // For a root, an empty last name, "." or "..", joining parent and name would not give the real
  // location, so these go whole to canonical_path.
  const bool named = !leaf.empty() && leaf != "." && leaf != ".." && !parent.empty() && parent != path;
  // examined_entry returns an error code, so the negation means success. An entry that cannot be
  // examined falls through to canonical_path.
  if (named && !examined_entry(path, info)) {
    if (info.kind == platform::EntryKind::Missing) {
      derived = true;  // what names nothing has no canonical form
    } else if (info.kind != platform::EntryKind::Link) {
      // The last name is no link: the folder's real path and that name.
      result = resolved_path(parent);
      if (result) *result /= leaf;
      derived = true;
    }
  }
  if (!derived) result = canonical_path(path);
  // A path without a canonical form is remembered as well. Later changes on disk go unnoticed for
  // as long as this cache is in use.
  cache->canonical.emplace(path, result);
  return result;
}

std::string normalize_guard_path(std::string_view path) {
  std::string n = velk::to_lower_full(velk::utf8_lossy(path));
  for (char& c : n) {
    if (c == '/') c = '\\';
  }
  // Slashes are already turned, so "//?/" forms match too. The share prefix must be tested first
  // because the shorter one also matches it: "\\?\UNC\host\c$" has to become "\\host\c$", while
  // cutting four characters would leave "unc\host\c$", which no longer looks like a share.
  if (n.starts_with("\\\\?\\unc\\") || n.starts_with("\\??\\unc\\")) {
    n.replace(0, 8, "\\\\");
  } else if (n.starts_with("\\\\?\\") || n.starts_with("\\??\\")) {
    n.erase(0, 4);
  }
  return n;
}

bool is_protected_literal_path(std::string_view path) {
  const std::string n = normalize_guard_path(path);
  // The drive root is compared whole; as a prefix it would refuse everything on the drive.
  return program_folders(n) || windows_folder(n) || n == "c:\\" || shared_application_data(n) ||
         administrative_share(n) || the_quarantine(n) || office_data(n) || host_system_location(n);
}

bool is_protected_path(std::string_view path) {
  try {
    if (is_protected_literal_path(path)) return true;
    auto canonical = canonical_of(path);
    // Catches a path that reads as ordinary but leads through a link into a protected place.
    // Without a canonical form the judgement of the literal text stands.
    return canonical && is_protected_literal_path(canonical->string());
  } catch (...) {
    return true;  // only an allocation can fail here; refuse rather than guess
  }
}

namespace {

std::vector<fs::path> product_store_folders() {
  std::vector<fs::path> out{paths::quarantine_root(),          paths::av_quarantine_root(),
                            paths::vantrel_engine_root(),      paths::evidence_ledger_folder(),
                            paths::device_assurance_root(),    paths::resident_runtime_location(),
                            paths::rule_pack_state_location(), paths::removal_state_folder(),
                            paths::ledger_root(),              paths::handover_root(),
                            paths::fleet_store_dir(),          paths::security_findings_folder(),
                            paths::trends_root(),              paths::maintenance_root(),
                            paths::peripheral_verifier_root()};
  // Nothing is created here: a guard only looks. A store named relative to
  // the working folder has no place to judge by.
  std::erase_if(out, [](const fs::path& p) { return !p.is_absolute(); });
  return out;
}

// A equals B or lies below it; B may end in a separator (a drive root).
bool at_or_below(std::string_view a, std::string_view b) {
  // Unlike equal_or_under, this accepts a b with its own closing backslash: "c:\x" is below "c:\"
  // although the byte after b is "x".
  if (b.empty() || !a.starts_with(b)) return false;
  return a.size() == b.size() || b.back() == '\\' || a[b.size()] == '\\';
}

}  // namespace

// Takes each store as configured and as resolved, because callers ask about both kinds of path.
// The folders are read once, here, so one object can judge many paths, but it does not see a store
// that moves later.
ProductStores::ProductStores() {
  for (const fs::path& store : product_store_folders()) {
    texts_.push_back(normalize_guard_path(store.string()));
    if (auto canon = canonical_of(store.string())) texts_.push_back(normalize_guard_path(canon->string()));
  }
  std::erase_if(texts_, [](const std::string& t) { return t.empty(); });
}

bool ProductStores::meets(std::string_view path) const {
  const std::string n = normalize_guard_path(path);
  if (n.empty()) return false;
  // Looks both ways, since moving a folder would take a store inside it along. With a store at
  // "c:\d\store", both "c:\d" and "c:\d\store\x" meet it, while "c:\d\other" does not.
  return std::any_of(texts_.begin(), texts_.end(),
                     [&n](const std::string& store) { return at_or_below(n, store) || at_or_below(store, n); });
}

// Builds the whole list for one question; keep a ProductStores object to ask about many paths.
bool is_product_store_path(std::string_view path) { return ProductStores().meets(path); }

// Resolves the folder and puts the last name back unresolved, so a link there is still named as
// the link. If "/a/l" links to "/b", then "/a/l/f" gives "/b/f", whatever "f" is. A path without
// such a name is resolved whole.
Result<fs::path> real_location(const fs::path& path) {
  const fs::path leaf = path.filename();
  const fs::path parent = path.parent_path();
  if (leaf.empty() || parent.empty() || parent == path) {
    auto whole = canonical_of(path.string());
    if (!whole) return err(std::make_error_code(std::errc::no_such_file_or_directory).message());
    return *whole;
  }
  fs::path real;
  if (auto ec = real_folder(parent, real)) return err(ec.message());
  return real / leaf;
}

namespace {

// A full path whose last name is a name: what a move can take and a restore
// can put back. Separators at the end name the same entry and are dropped.
std::optional<fs::path> full_path_of(const std::string& text) {
  if (velk::trim_unicode_white_space(text).empty()) return std::nullopt;
  fs::path path(utf8_path(text));
  if (!path.is_absolute()) return std::nullopt;
  while (path.filename().empty() && path.has_relative_path()) path = path.parent_path();
  if (path.filename() == ".") return std::nullopt;
  return path;
}

}  // namespace

velk::Result<fs::path> validate_quarantine_source(std::string_view text) {
  return validate_quarantine_source(text, ProductStores());
}

// The text is checked first, then the resolved location, because a link among the folders above
// may lead into a forbidden place. For an entry that exists, the result is the resolved path, so
// the caller moves the location that was judged.
velk::Result<fs::path> validate_quarantine_source(std::string_view text, const ProductStores& stores) {
  if (text.empty()) return velk::err("empty quarantine source");
  const std::string shown(text);
  bool parent_component = false;
  for (const auto& part : utf8_path(shown)) parent_component = parent_component || part == "..";
  // The text search is wider than the component test: it also refuses "a..b", and a ".." between
  // backslashes where the platform does not split paths at them.
  if (parent_component || shown.find("..") != std::string::npos) {
    return velk::err("refused quarantine source (contains ..): " + shown);
  }
  if (is_protected_path(text) || stores.meets(text)) {
    return velk::err("refused quarantine source (forbidden): " + shown);
  }
  const std::optional<fs::path> path = full_path_of(shown);
  if (!path) return velk::err("refused quarantine source (not a full path): " + shown);
  // The entry itself, a link at it not followed: a link moves as the link.
  platform::EntryInfo entry;
  // An entry that is missing or cannot be examined comes back as given, so success does not tell
  // the caller that the source exists.
  if (examined_entry(*path, entry) || entry.kind == platform::EntryKind::Missing) return *path;
  auto real = real_location(*path);
  if (!real) return velk::err("canonicalize quarantine source failed: " + real.error());
  const std::string real_text = real->string();
  if (is_protected_path(real_text) || stores.meets(real_text)) {
    return velk::err("refused quarantine source after canonicalize (forbidden): " + real_text);
  }
  return *real;
}

}  // namespace velk::quarantine

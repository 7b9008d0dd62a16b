/*
 * Recognises the product's own files, in two independent ways. is_self_path goes by location: it
 * compares a path with the running program, its app bundle and its install folder, using the facts
 * collected in SelfIdentity. self_binary_match goes by content: it compares name, size and SHA-256
 * with a manifest of the shipped rules and definitions folders, built once on first use. In both,
 * cheap comparisons come first and file reads or path lookups later. Lookups that fail mostly lead
 * to the answer "not ours".
 */
#include "scanning/self_exclude/self_exclude.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <system_error>

#include "support/files.h"
#include "support/hash.h"
#include "support/path_within.h"
#include "support/programs.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/process_identity.h"

namespace velk {
namespace fs = std::filesystem;

namespace {

// The window-shell project folder of a development tree.
constexpr std::string_view kShellProjectFolder = "ui";

// Lower case, because they are searched for in a lowered path. The closing separator is part of
// each marker, so a folder such as "velk2" does not match.
constexpr std::array<std::string_view, 4> kInstallMarkers = {
    "/program files/velk/", "\\program files\\velk\\", "/program files (x86)/velk/", "\\program files (x86)\\velk\\"};

// A failed lookup counts as not existing.
bool exists_meta(const fs::path& p) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  return !platform::kind(p, platform::Links::Followed, kind) && kind != platform::EntryKind::Missing;
}

std::optional<fs::path> program_path() {
  fs::path p = platform::process_identity().executable_path();
  if (p.empty()) return std::nullopt;
  return p;
}

// `ca` and `cb` are the canonical forms of `a` and `b`, when they have one.
bool same_path(const fs::path& a, const std::optional<fs::path>& ca, const fs::path& b,
               const std::optional<fs::path>& cb) {
  // Resolved forms are compared only when both exist; otherwise the paths must be spelled alike.
  if (ca && cb) return *ca == *cb;
  return a == b;
}

// Compares whole components, not characters: /opt/velk is a prefix of /opt/velk/a but not of
// /opt/velk2.
bool begins_with(const fs::path& p, const fs::path& prefix) {
  auto pi = p.begin();
  for (auto qi = prefix.begin(); qi != prefix.end(); ++qi, ++pi) {
    if (pi == p.end() || *pi != *qi) return false;
  }
  return true;
}

}  // namespace

// Returns the first candidate that exists. Places relative to the program come before those
// relative to the working directory, so an installed copy prefers its own rules.
fs::path rules_folder() {
  std::vector<fs::path> candidates;
  if (auto exe = program_path(); exe && exe->has_parent_path()) {
    const fs::path dir = exe->parent_path();
    candidates = {dir / "../Resources/yara-rules", dir / "yara-rules", dir / "../lib/VELK/yara-rules",
                  dir / "../../../resources/yara-rules", dir / "../../resources/yara-rules"};
  }
  candidates.push_back(fs::path(".") / kShellProjectFolder / "resources/yara-rules");
  candidates.push_back(fs::path(".") / "resources/yara-rules");
  for (const auto& c : candidates)
    if (exists_meta(c)) return c;
  // Returned without a check, so callers can receive a folder that does not exist; own_manifest
  // tests for that before using it.
  return fs::path(kShellProjectFolder) / "resources/yara-rules";
}

bool is_product_program_name(const fs::path& path) {
  const std::string name = path.filename().string();
  // Names that are not valid UTF-8 are turned away before the name comparison.
  if (!is_valid_utf8(name)) return false;
  return is_product_program_file_name(name);
}

namespace {

// The "VELK.app" folder on the already resolved path `p`.
std::optional<fs::path> bundle_on(const fs::path& p) {
  // Builds the path up one component at a time and stops at the outermost match:
  // /Applications/velk.app/Contents/MacOS/x gives /Applications/velk.app, in the spelling found on
  // the path.
  fs::path acc;
  for (const auto& part : p) {
    acc /= part;
    const std::string s = part.string();
    if (s != "/" && s != "." && s != ".." && equals_ignore_ascii_case(s, "VELK.app")) return acc;
  }
  return std::nullopt;
}

}  // namespace

// A path that cannot be resolved is searched as given.
std::optional<fs::path> app_bundle_root(const fs::path& path) { return bundle_on(canonical_path(path).value_or(path)); }

// Collects the facts about the running program once, so that a caller testing many paths can pass
// the same SelfIdentity each time. Without a program path the other fields stay unset, and
// is_self_path then answers false.
SelfIdentity self_identity() {
  SelfIdentity self;
  self.program = program_path();
  if (!self.program) return self;
  self.canonical = canonical_path(*self.program);
  // A canonical path resolves to itself: both bundles come from it.
  self.program_bundle = bundle_on(self.canonical.value_or(*self.program));
  if (self.canonical) self.canonical_bundle = bundle_on(*self.canonical);
  return self;
}

bool is_self_path(const fs::path& p) { return is_self_path(p, self_identity()); }

bool is_self_path(const fs::path& p, const SelfIdentity& self) {
  if (!self.program) return false;
  // The file's canonical form is looked up once: it costs a system call per
  // component.
  return is_self_path(p, canonical_path(p), self);
}

// The full test, with P the canonical form of p if it has one. The checks up to the canonical test
// below can succeed without it; those after it need both paths resolved. A product program name is
// asked for wherever the folder alone would not prove enough.
bool is_self_path(const fs::path& p, const std::optional<fs::path>& P, const SelfIdentity& self) {
  if (!self.program) return false;
  const fs::path& exe = *self.program;
  const auto& E = self.canonical;
  if (same_path(p, P, exe, E)) return true;
  const bool program_name = is_product_program_name(p);
  if (program_name) {
    auto pb = app_bundle_root(p);
    const auto& eb = self.program_bundle;
    if (pb && eb && *pb == *eb) return true;
    // A product program beside the running one counts as ours; other files in that folder do not
    // pass here.
    if (same_path(p.parent_path(), canonical_path(p.parent_path()), exe.parent_path(), canonical_path(exe.parent_path())))
      return true;
  }
  if (!P || !E) return false;
  // Inside the program's own bundle any file counts, whatever its name.
  if (const auto& b = self.canonical_bundle; b && begins_with(*P, *b)) return true;
  const fs::path bin = E->parent_path();
  // Unix layout: for a program at /usr/bin/x, everything below /usr/lib/VELK is ours.
  if (equals_ignore_ascii_case(bin.filename().string(), "bin")) {
    if (begins_with(*P, bin.parent_path() / "lib" / "VELK")) return true;
    // The bin folder is shared with other software, hence the name condition. This compares the
    // folder of the resolved file, which differs from the one compared above when p is a link.
    if (program_name && P->parent_path() == bin) return true;
  }
  const std::string e_lower = to_lower_ascii(E->string());
  for (std::string_view marker : kInstallMarkers) {
    const auto at = e_lower.find(marker);
    if (at == std::string::npos) continue;
    // Keeps the program's path up to the end of the marker: c:\program files\velk\app\x.exe gives
    // c:\program files\velk\, and a path starting with that is ours. The first marker found
    // settles the answer.
    const std::string prefix = e_lower.substr(0, at + marker.size());
    return to_lower_ascii(P->string()).rfind(prefix, 0) == 0;
  }
  return false;
}

// Records relative path, size and hash of the regular files under the given folders, up to
// kOwnManifestMax entries in total. Files that cannot be read are left out, not reported.
std::vector<OwnFileEntry> build_own_manifest(const std::vector<fs::path>& folders) {
  std::vector<OwnFileEntry> out;
  for (const auto& folder : folders) {
    if (out.size() >= kOwnManifestMax) break;
    // Folders down to seven levels, links never followed, a folder that
    // cannot be listed passed over.
    platform::WalkOptions options;
    // The starting folder may itself be a link; only links met below it are not followed.
    options.root_link = platform::Links::Followed;
    options.links = platform::Links::NotFollowed;
    options.max_depth = 7;
    options.errors = platform::WalkErrors::Skip;
    (void)platform::FolderWalk(folder, options).run([&](const platform::WalkEntry& e) {
      // Ends this walk only; the check at the top of the loop keeps the next folders from being
      // walked.
      if (out.size() >= kOwnManifestMax) return platform::WalkStep::Stop;
      if (e.kind != platform::EntryKind::Regular) return platform::WalkStep::Continue;
      const fs::path rel = e.path.lexically_relative(folder);
      std::uintmax_t size = 0;
      // Empty files are left out: they all share one hash and would identify nothing.
      if (platform::file_size(e.path, size) || size < 1 || size > kOwnFileMaxBytes) return platform::WalkStep::Continue;
      bool plain = true;
      for (const auto& c : rel) plain = plain && c != "." && c != ".." && c != "/" && !c.empty();
      if (!plain) return platform::WalkStep::Continue;
      auto bytes = read_file_bounded(e.path, kOwnFileMaxBytes);
      // A length other than the size read before means the file changed in between, so it is not
      // recorded.
      if (!bytes.ok() || bytes.value().size() != size) return platform::WalkStep::Continue;
      out.push_back({rel, size, sha256(bytes.value())});
      return platform::WalkStep::Continue;
    });
  }
  return out;
}

namespace {

// The manifest test of `p`, whose bytes are `held` when the caller holds
// them (and the file need not exist), else read from the file.
bool manifest_matches(const std::vector<OwnFileEntry>& manifest, const fs::path& p,
                      std::optional<std::span<const std::uint8_t>> held) {
  if (!p.has_filename()) return false;
  // The names first: most files share no name with a shipped file, and
  // those need no metadata read.
  const std::string name = p.filename().string();
  std::vector<const OwnFileEntry*> named;
  for (const auto& e : manifest) {
    if (equals_ignore_ascii_case(e.relative_path.filename().string(), name)) named.push_back(&e);
  }
  if (named.empty()) return false;
  std::uintmax_t size = 0;
  if (held) {
    size = held->size();
  } else {
    platform::EntryKind kind = platform::EntryKind::Missing;
    // A link is refused rather than followed.
    if (platform::kind(p, platform::Links::NotFollowed, kind) || kind == platform::EntryKind::Missing ||
        kind == platform::EntryKind::Link || kind == platform::EntryKind::Folder) {
      return false;
    }
    std::uintmax_t on_disk = 0;
    if (platform::file_size(p, on_disk)) return false;
    size = on_disk;
  }
  // The same bounds as when the manifest is built, so a file outside them cannot have an entry.
  if (size < 1 || size > kOwnFileMaxBytes) return false;
  const std::vector<fs::path> pparts(p.begin(), p.end());
  std::vector<const OwnFileEntry*> candidates;
  for (const OwnFileEntry* e : named) {
    if (e->size_bytes != size) continue;
    const std::vector<fs::path> rparts(e->relative_path.begin(), e->relative_path.end());
    // Also keeps the index arithmetic below from running under zero.
    if (rparts.size() > pparts.size()) continue;
    bool tail = true;
    // Compares from the last component backwards, ignoring ASCII case: an entry win/a.yar fits
    // /x/Win/A.yar but not /x/a.yar.
    for (std::size_t i = 0; i < rparts.size() && tail; ++i)
      tail = equals_ignore_ascii_case(rparts[rparts.size() - 1 - i].string(), pparts[pparts.size() - 1 - i].string());
    if (tail) candidates.push_back(e);
  }
  if (candidates.empty()) return false;
  Digest32 digest{};
  if (held) {
    digest = sha256(std::string_view(reinterpret_cast<const char*>(held->data()), held->size()));
  } else {
    auto bytes = read_file_bounded(p, kOwnFileMaxBytes);
    if (!bytes.ok() || bytes.value().size() != size) return false;
    digest = sha256(bytes.value());
  }
  // The file is hashed once, and only after name, size and path tail have matched; one equal
  // digest is enough.
  return std::any_of(candidates.begin(), candidates.end(), [&](const OwnFileEntry* e) { return e->sha256 == digest; });
}

}  // namespace

bool manifest_matches(const std::vector<OwnFileEntry>& manifest, const fs::path& p) {
  return manifest_matches(manifest, p, std::nullopt);
}

namespace {

// Built on the first call by reading and hashing the shipped files, then kept for the life of the
// process; later changes on disk are not picked up.
const std::vector<OwnFileEntry>& own_manifest() {
  static const std::vector<OwnFileEntry> manifest = [] {
    std::vector<fs::path> folders;
    auto add = [&](const fs::path& f) {
      // Drops folders that are missing, which rules_folder and the fixed definitions paths can
      // both yield.
      if (platform::kind(f, platform::Links::Followed) != platform::EntryKind::Folder) return;
      if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
    };
    const fs::path rules = rules_folder();
    add(rules);
    add(rules.parent_path() / "definitions");
    if (auto exe = program_path(); exe && exe->has_parent_path()) {
      add(exe->parent_path() / "definitions");
      add(exe->parent_path() / "../Resources/definitions");
    }
    return build_own_manifest(folders);
  }();
  return manifest;
}

}  // namespace

bool self_binary_match(const fs::path& path) { return manifest_matches(own_manifest(), path); }

// For callers that already hold the content: the path supplies only the name and tail, and no file
// is opened for it.
bool self_binary_match(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return manifest_matches(own_manifest(), path, bytes);
}

}  // namespace velk

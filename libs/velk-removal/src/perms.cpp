/*
 * Captures the access of a file or folder tree, stores it as a JSON sidecar beside the item, and
 * later puts it back or gives the item its parent folder's access instead. Access takes one of two
 * forms, chosen by the host: access lists as SDDL text, or Unix mode bits with an owner. A record
 * is applied to its root first and then to the children in recorded order. Restored access is read
 * back and compared, because a successful call does not prove that it took effect.
 */
#include "velk/removal/perms.h"

#include <fmt/format.h>

#include <system_error>

#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>
#include <velk/platform/file_security.h>

#include "support/files.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/removal/seal.h"

namespace velk::removal {
namespace {

namespace fs = std::filesystem;

// The largest sidecar read: a record of a very large folder tree.
constexpr std::uint64_t kSidecarLimit = 32u << 20;

std::string not_restored(const fs::path& path, std::string_view why) {
  return "permissions were not restored on " + path.string() + ": " + std::string(why);
}

// True where the host expresses access as security descriptors, false where it uses permission
// bits; this decides which fields of SavedPermissions are filled and applied.
bool descriptors() { return platform::file_security().form() == platform::AccessForm::Descriptors; }

std::string octal(unsigned mode) { return fmt::format("{:04o}", mode); }

// The child path of `entry` below `root` with "/" between components.
std::string relative_text(const fs::path& root, const fs::path& entry) {
  // Walks both paths together until the root is used up, then joins the rest: root "/q/item" and
  // entry "/q/item/a/b" give "a/b". An absolute entry outside the root comes back whole, and
  // acceptable_child_path then refuses it.
  auto r = root.begin();
  auto e = entry.begin();
  while (r != root.end()) {
    if (r->empty()) {  // a trailing separator of the root
      ++r;
      continue;
    }
    if (e == entry.end() || *r != *e) return entry.generic_string();  // not below the root: the whole path
    ++r;
    ++e;
  }
  std::string out;
  for (; e != entry.end(); ++e) {
    if (!out.empty()) out += '/';
    out += e->string();
  }
  return out;
}

// Whether the flag text of an access-list section is a sequence of "P",
// "AR" and "AI" (each at most once), optionally ending with
// "NO_ACCESS_CONTROL" when there are no entries.
bool read_flags(std::string_view flags, bool has_entries, DaclSection& out) {
  // P is passed on to the result, while AR and AI are checked and dropped, so two sections that
  // differ just in those compare equal. "PAI" is accepted as protected; "PP" is refused as a
  // repeat.
  constexpr std::string_view kNoAccessControl = "NO_ACCESS_CONTROL";
  bool seen_p = false, seen_ar = false, seen_ai = false;
  while (!flags.empty()) {
    if (flags == kNoAccessControl) {
      if (has_entries) return false;
      out.no_access_control = true;
      break;
    }
    bool* seen = nullptr;
    std::size_t len = 2;
    if (flags.starts_with("AR")) {
      seen = &seen_ar;
    } else if (flags.starts_with("AI")) {
      seen = &seen_ai;
    } else if (flags.starts_with("P")) {
      seen = &seen_p;
      len = 1;
    } else {
      return false;
    }
    if (*seen) return false;
    *seen = true;
    flags.remove_prefix(len);
  }
  out.protected_dacl = seen_p;
  return true;
}

// Sets the mode and reads it back, since a system may accept the call and still drop bits, such as
// set-group-id when the caller is not in the file's group. A difference is an error that shows
// both modes in octal.
Status apply_mode(const fs::path& path, unsigned mode) {
  platform::FileSecurity& security = platform::file_security();
  if (auto st = security.set_mode(path, mode); !st.ok()) return err(not_restored(path, "setting the mode failed (" + st.error + ")"));
  const platform::ModeResult back = security.read_mode(path);
  if (!back.ok()) return err(not_restored(path, "reading the mode failed (" + back.error + ")"));
  if (back.mode != mode) return err(not_restored(path, "wanted mode " + octal(mode) + ", got " + octal(back.mode)));
  return {};
}

// Gives the item its saved owner back where the process may, first (a change
// of owner clears the set-id bits), and answers the mode to apply: the saved
// one, without its set-user-id and set-group-id bits unless the original
// owner is back. A record without an owner names none to give them to.
unsigned mode_with_owner(const fs::path& path, const SavedPermissions& saved) {
  constexpr unsigned kSetIdBits = 06000;
  const unsigned mode = *saved.unixMode;
  bool owner_back = false;
  if (saved.unixOwner && saved.unixGroup) {
    // A refused change of owner is not an error; it costs the set-id bits. With a saved mode of
    // 04755 the item gets 04755 when the owner is back and 0755 otherwise.
    owner_back = platform::file_security().set_owner(path, *saved.unixOwner, *saved.unixGroup).ok();
  }
  return owner_back ? mode : mode & ~kSetIdBits;
}

// The parent folder's access applied to one item (not its children).
Status inherit_one(const fs::path& path, bool folder) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return err(not_restored(path, "no parent folder to inherit"));
  if (descriptors()) {
    auto sddl = capture_sddl(parent);
    if (!sddl) return err(std::move(sddl).error());
    // The parent's list is applied without protection, which on Windows would cut the item off
    // from inherited entries.
    if (auto st = apply_sddl(path, *sddl, false); !st) return st;
    auto back = capture_sddl(path);
    if (!back) return err(std::move(back).error());
    if (back->empty()) return err(not_restored(path, "the parent ACL did not apply"));
    return {};
  }
  const platform::ModeResult mode = platform::file_security().new_item_mode(parent, folder);
  if (!mode.ok()) return err(not_restored(path, mode.error));
  return apply_mode(path, mode.mode);
}

}  // namespace

// Marks a record that stands for a missing sidecar by its capture text. is_no_sidecar tests for
// the same text, so the two must change together.
PermissionRecord no_sidecar_record() {
  PermissionRecord r;
  r.capture = std::string(kNoSidecarCapture);
  return r;
}

bool is_no_sidecar(const PermissionRecord& record) { return record.capture == kNoSidecarCapture; }

// Cuts the "D:" section out of SDDL text and splits it into flags and entries. For
// "O:BAD:P(A;;FA;;;SY)S:AI" the section is "P(A;;FA;;;SY)", which gives the flags "P" and the
// entries "(A;;FA;;;SY)". Nothing is returned when there is no such section or when read_flags
// refuses its flags.
std::optional<DaclSection> parse_dacl_section(std::string_view sddl) {
  const std::string_view text = trim_white_space(sddl);
  const std::size_t d = text.find("D:");
  if (d == std::string_view::npos) return std::nullopt;
  const std::string_view after = text.substr(d + 2);
  std::size_t end = after.size();
  int depth = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    const char c = after[i];
    if (static_cast<unsigned char>(c) >= 0x80) break;  // the section runs to the end
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    // One of D, G, O or S followed by ":" opens the next section, but only outside parentheses;
    // inside an entry the same characters are data.
    if (depth == 0 && i + 1 < after.size() && after[i + 1] == ':' && std::string_view("DGOS").find(c) != std::string_view::npos) {
      end = i;
      break;
    }
  }
  const std::string_view section = after.substr(0, end);
  const std::size_t open = section.find('(');
  DaclSection out;
  const std::string_view flags = section.substr(0, open == std::string_view::npos ? section.size() : open);
  if (open != std::string_view::npos) out.entries = std::string(section.substr(open));
  if (!read_flags(flags, !out.entries.empty(), out)) return std::nullopt;
  return out;
}

Result<std::string> capture_sddl(const fs::path& path) {
  const platform::SecurityTextResult r = platform::file_security().read_sddl(path, platform::kSecurityDacl);
  if (!r.ok()) return err(not_restored(path, "reading the ACL failed (" + std::to_string(r.os_error) + ")"));
  if (r.sddl.empty()) return err(not_restored(path, "the ACL was empty"));
  return r.sddl;
}

Status apply_sddl(const fs::path& path, std::string_view sddl, bool protect) {
  const platform::SecurityStatus st = platform::file_security().apply_dacl_sddl(path, sddl, protect);
  if (st.ok()) return {};
  switch (st.stage) {
    case platform::SecurityStatus::Stage::Parse: return err(not_restored(path, "the saved ACL could not be parsed"));
    case platform::SecurityStatus::Stage::NoDacl: return err(not_restored(path, "the saved ACL has no DACL"));
    case platform::SecurityStatus::Stage::Apply: break;
  }
  return err(not_restored(path, "writing the ACL failed (" + std::to_string(st.os_error) + ")"));
}

// Applies one saved record in the form this host uses. An empty record, as stored for links,
// succeeds without a change; a record that holds just the other form fails instead of being
// skipped silently.
Status apply_saved_permissions(const fs::path& path, const SavedPermissions& saved) {
  if (saved.empty()) return {};
  if (!descriptors()) {
    // Permission bits: an access list alone cannot be applied here; with
    // both, the mode is.
    if (!saved.unixMode) return err(not_restored(path, "record has a Windows access list and this host cannot apply it"));
    return apply_mode(path, mode_with_owner(path, saved));
  }
  if (!saved.windowsSddl) return err(not_restored(path, "record has a Unix mode and this host cannot apply it"));
  const std::string& want = *saved.windowsSddl;
  const std::optional<DaclSection> wanted = parse_dacl_section(want);
  // Protection is taken from the parsed section; text that does not parse falls back to a search
  // for its P flag. In that case an exact read-back is the one way to succeed, since there is no
  // section to compare.
  const bool protect = wanted ? wanted->protected_dacl : (want.starts_with("D:P") || want.find("D:P(") != std::string::npos);
  if (auto st = apply_sddl(path, want, protect); !st) return st;
  auto back = capture_sddl(path);
  if (!back) return err(std::move(back).error());
  if (*back == want) return {};
  const std::optional<DaclSection> got = parse_dacl_section(*back);
  // Only the "AR" / "AI" flags and the other sections may differ.
  if (!wanted || !got || *wanted != *got) return err(not_restored(path, "wanted ACL " + want + ", got " + *back));
  return {};
}

Result<SavedPermissions> capture_permissions(const fs::path& path) {
  SavedPermissions out;
  if (descriptors()) {
    auto sddl = capture_sddl(path);
    if (!sddl) return err(std::move(sddl).error());
    if (sddl->empty()) return err("no permission record for " + path.string());
    out.windowsSddl = std::move(*sddl);
    return out;
  }
  const platform::ModeResult mode = platform::file_security().read_mode(path);
  if (!mode.ok()) return err(not_restored(path, "reading the mode failed (" + mode.error + ")"));
  out.unixMode = mode.mode;
  // An unreadable owner does not fail the capture. The record then has no owner, and
  // mode_with_owner drops the set-id bits when it is restored.
  if (const platform::OwnerResult owner = platform::file_security().read_owner(path); owner.ok()) {
    out.unixOwner = owner.user;
    out.unixGroup = owner.group;
  }
  return out;
}

// Keeps a recorded child below its root when the two are joined: no leading slash, no drive such
// as "C:", no "..". The ".." test looks at the whole text, so a name like "a..b" is refused as
// well. Capture and restore share this test, so a path that could be recorded is also accepted
// later.
bool acceptable_child_path(std::string_view relative) {
  if (relative.empty() || relative.find("..") != std::string_view::npos || !is_valid_utf8(relative)) return false;
  if (relative.front() == '/' || relative.front() == '\\') return false;
  return !(relative.size() >= 2 && is_ascii_alpha(relative[0]) && relative[1] == ':');
}

Status capture_child_permissions(const fs::path& root, const fs::path& folder, std::vector<ChildPerm>& out) {
  // Depth-first in listing order: a folder's entries are read whole, and a
  // subfolder's entries come right after the subfolder itself. The folder
  // may be reached through a link; no link below it is followed.
  platform::WalkOptions options;
  options.root_link = platform::Links::Followed;
  options.errors = platform::WalkErrors::Stop;
  // Stays a success until the callback stores an error. It is checked before walk.error, so the
  // callback's own message is the one returned.
  Status failure;
  const platform::WalkResult walk = platform::FolderWalk(folder, options).run([&](const platform::WalkEntry& e) {
    const std::string relative = relative_text(root, e.path);
    if (!acceptable_child_path(relative)) {
      failure = err("refusing permission path " + utf8_lossy(relative));
      return platform::WalkStep::Stop;
    }
    if (e.kind == platform::EntryKind::Link) {
      out.push_back({relative, {}});
      return platform::WalkStep::Continue;
    }
    auto saved = capture_permissions(e.path);
    if (!saved) {
      failure = err(std::move(saved).error());
      return platform::WalkStep::Stop;
    }
    out.push_back({relative, std::move(*saved)});
    return platform::WalkStep::Continue;
  });
  if (!failure) return failure;
  if (walk.error) return err("permission record incomplete for " + walk.error_path.string() + ": " + walk.error.message());
  return {};
}

// Stops at the first failure and leaves in place what was applied before it. Child paths are
// checked again here because a record can come from a sidecar on disk, not just from a fresh
// capture.
Status apply_permission_record(const fs::path& root, const PermissionRecord& record) {
  if (auto st = apply_saved_permissions(root, record.permissions); !st) return st;
  for (const ChildPerm& child : record.children) {
    if (!acceptable_child_path(child.relative)) return err("refusing permission path " + child.relative);
    const fs::path path = root / utf8_path(child.relative);
    platform::EntryKind kind;
    if (auto ec = platform::entry_kind(path, kind)) return err(not_restored(path, ec.message()));
    if (kind == platform::EntryKind::Link) {
      // Setting access through a link can reach its target, so a link found where the record has
      // real permissions is refused. An entry recorded as a link has none and is passed over.
      if (!child.permissions.empty()) return err(not_restored(path, "refusing to change the target of a symlink"));
      continue;
    }
    if (kind == platform::EntryKind::Missing) return err(not_restored(path, "path missing"));
    if (auto st = apply_saved_permissions(path, child.permissions); !st) return st;
  }
  return {};
}

Status inherit_parent_permissions(const fs::path& path) {
  platform::EntryKind kind;
  if (auto ec = platform::entry_kind(path, kind)) return err(not_restored(path, ec.message()));
  const bool folder = kind == platform::EntryKind::Folder;
  // The folder itself comes first, so that the items the walk reaches afterwards inherit from a
  // parent that already has its new access.
  if (auto st = inherit_one(path, folder); !st) return st;
  if (!folder) return {};
  // Depth first in listing order; links are neither followed nor changed.
  platform::WalkOptions options;
  options.errors = platform::WalkErrors::Stop;
  Status failure;
  const platform::WalkResult walk = platform::FolderWalk(path, options).run([&](const platform::WalkEntry& e) {
    if (e.kind == platform::EntryKind::Link) return platform::WalkStep::Continue;
    failure = inherit_one(e.path, e.kind == platform::EntryKind::Folder);
    // A Status is true on success, so the walk goes on after a success and stops at the first
    // error.
    return failure ? platform::WalkStep::Continue : platform::WalkStep::Stop;
  });
  if (!failure) return failure;
  if (walk.error) return err(not_restored(walk.error_path, walk.error.message()));
  return {};
}

// "/q/a.exe" gets "/q/a.exe.permissions.json" beside it. A path ending in a separator has no file
// name, and its sidecar "item.permissions.json" lands inside that folder.
fs::path permission_sidecar_path(const fs::path& item) {
  fs::path name = item.filename();
  if (name.empty()) name = "item";
  name += ".permissions.json";
  return sibling_path(item, name);
}

std::string encode_permission_record(const PermissionRecord& record) { return json::encode_pretty(record); }

Result<PermissionRecord> parse_permission_record(std::string_view text) { return json::decode_text<PermissionRecord>(text); }

Status write_permission_sidecar(const fs::path& item, const PermissionRecord& record) {
  const fs::path sidecar = permission_sidecar_path(item);
  const std::string text = encode_permission_record(record);
  WriteStatus written = write_file_atomically(
      sidecar, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) return err("could not store the permission record at " + sidecar.string() + ": " + written.error().message);
  return {};
}

Status remove_permission_sidecar(const fs::path& item) {
  const fs::path sidecar = permission_sidecar_path(item);
  if (auto ec = platform::remove_file(sidecar)) return err(sidecar.string() + ": " + ec.message());
  return {};
}

// Tells three cases apart: an error when the sidecar cannot be examined, read or parsed, an empty
// optional when there is none, and the record otherwise. A caller can thus treat a damaged sidecar
// differently from an absent one.
Result<std::optional<PermissionRecord>> read_permission_sidecar(const fs::path& item) {
  const fs::path sidecar = permission_sidecar_path(item);
  platform::EntryKind kind;
  if (auto ec = platform::entry_kind(sidecar, kind)) return err(sidecar.string() + ": " + ec.message());
  if (kind == platform::EntryKind::Missing) return std::optional<PermissionRecord>();
  auto text = read_file_bounded(sidecar, kSidecarLimit);
  if (!text) return err(std::move(text).error());
  auto record = parse_permission_record(*text);
  if (!record) return err(std::move(record).error());
  return std::optional<PermissionRecord>(std::move(*record));
}

}  // namespace velk::removal

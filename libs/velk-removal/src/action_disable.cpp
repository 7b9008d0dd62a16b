// Disabling autostart entries (edited in place or renamed aside) and putting
// them back from their undo records.
#include <system_error>

#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>

#include "action_internal.h"
#include "support/clock.h"
#include "support/files.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/base/time.h"
#include "velk/removal/action.h"
#include "velk/removal/seal.h"

namespace velk::removal {

namespace fs = std::filesystem;
using platform::EntryKind;

namespace {

std::string now_text() { return rfc3339_exact(platform::clock().wall_now(), false); }

// Paths become text here for messages and undo records. Bytes that are not valid UTF-8 are
// replaced, so the text can differ from the path on disk.
std::string display(const fs::path& path) { return utf8_lossy(path.string()); }

// Only ASCII letters are lowered, which is enough for the fixed ASCII endings it is compared with.
std::string lower_name(const fs::path& entry) { return to_lower_ascii(entry.filename().string()); }

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The comparison is case-sensitive. Callers pass a name from lower_name and endings written in
// lower case.
bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> endings) {
  for (std::string_view e : endings) {
    if (name.ends_with(e)) return true;
  }
  return false;
}

// A line of nothing but blanks gives an empty view. The view points into `line`, so it must not
// outlive that text.
std::string_view without_leading_blanks(std::string_view line) {
  const std::size_t at = line.find_first_not_of(kAsciiWhiteSpace);
  return at == std::string_view::npos ? std::string_view() : line.substr(at);
}

// The lines of an entry: split at each "\n", carriage returns at the end of
// a line dropped; a final "\n" starts no empty last line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Empty text gives no lines at all, while an inner empty line is kept: "a\r\n\nb" gives "a", ""
  // and "b".
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    // Also at the end of an unfinished last line, so that an edited text
    // reads back as the same lines and a second run changes nothing.
    while (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Joined with "\n", and one "\n" at the end.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, since an empty needle is found at every position and the loop
// would keep growing the text.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// `line` and a "\n" after the text, which gets a "\n" of its own first
// when it is not empty and does not end in one.
void append_on_own_line(std::string& text, std::string_view line) {
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += line;
  text += '\n';
}

// Works line by line and rewrites each matching key, so repeated keys all end up with the
// disabling value: "hidden=FALSE" becomes "Hidden=true". Text that already holds both disabling
// lines comes back the same, which disable_content_for_kind reads as nothing to do.
std::string disable_desktop_entry(std::string_view text) {
  std::vector<std::string> lines = split_lines(text);
  bool hidden = false, autostart = false;
  for (std::string& line : lines) {
    const std::string lower = to_lower_ascii(line);
    if (lower.starts_with("hidden=")) {
      line = "Hidden=true";
      hidden = true;
    } else if (lower.starts_with("x-gnome-autostart-enabled=")) {
      line = "X-GNOME-Autostart-enabled=false";
      autostart = true;
    }
  }
  if (!hidden) lines.emplace_back("Hidden=true");
  if (!autostart) lines.emplace_back("X-GNOME-Autostart-enabled=false");
  return join_lines(lines);
}

// Only lines that name the target are touched, and the rest of the unit keeps its meaning. With
// target "/opt/x", "ExecStart=/opt/x" gets the prefix while "  # uses /opt/x" stays, being a
// comment already.
std::string disable_systemd_unit(std::string_view text, std::string_view target) {
  std::vector<std::string> lines = split_lines(text);
  for (std::string& line : lines) {
    if (!contains(line, target) || without_leading_blanks(line).starts_with('#')) continue;
    line = std::string(kDisabledLinePrefix) + line;
  }
  return join_lines(lines);
}

std::string disable_property_list(std::string_view text) {
  std::string out(text);
  // The match is on exact text, so only two layouts are turned: key and value with nothing between
  // them, or with a single line break.
  replace_all(out, "<key>RunAtLoad</key><true/>", "<key>RunAtLoad</key><false/>");
  replace_all(out, "<key>RunAtLoad</key>\n<true/>", "<key>RunAtLoad</key>\n<false/>");
  if (contains(out, "<key>Disabled</key>")) return out;
  // The last "</dict>" closes the outermost dictionary, since nested ones close before it. So
  // "<dict></dict>" becomes "<dict><key>Disabled</key><true/></dict>", with the key at top level.
  if (const std::size_t at = out.rfind("</dict>"); at != std::string::npos) {
    out.insert(at, "<key>Disabled</key><true/>");
  } else {
    append_on_own_line(out, "<key>Disabled</key><true/>");
  }
  return out;
}

// Whether a finished atomic write left the new content at its target.
bool content_placed(const WriteStatus& written) { return written.ok() || written.error().content_in_place(); }

WriteStatus write_text(const fs::path& path, std::string_view text) {
  return write_file_atomically(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Status make_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare file name has no parent part, so there is no folder to make.
  if (parent.empty()) return {};
  if (auto ec = platform::make_private_dir(parent)) return err(detail::system_text(parent, ec));
  return {};
}

// Undoes rename_entry_disabled: the file moves from its disabled name to its original path, then
// gets its saved access. The move comes first because the access is applied at the final path. The
// count of 1 only signals success, as put_back_removed_entry does not add it up.
Result<std::size_t> put_back_renamed(const PersistenceRemoval& r) {
  if (r.originalLocation.empty()) return err("permissions were not restored: " + r.location + " has no original path");
  const fs::path from(utf8_path(r.location)), to(utf8_path(r.originalLocation));
  if (auto st = make_parent(to); !st) return err(std::move(st).error());
  // A file that has appeared at the original path since then is kept, and the disabled file stays
  // under its disabled name.
  if (const std::error_code ec = place_without_replacing(from, to)) {
    if (ec == std::errc::file_exists) return err("refusing to restore " + r.originalLocation + ": destination already exists");
    return err("failed to put " + r.location + " back at " + r.originalLocation + ": " + ec.message());
  }
  if (auto st = apply_saved_permissions(to, r.permissions); !st) {
    const std::string why = std::move(st).error();
    // With the access not restored, the file goes back to its disabled name, where the record
    // still points, so the same record can be used for another try. If that move fails too, the
    // message says where the file now lies.
    if (const std::error_code back = place_without_replacing(to, from)) {
      return err("file is at " + r.originalLocation + " but permissions were not restored (" + why +
                 "); rollback also failed (" + back.message() + ")");
    }
    return err("restore failed and was rolled back; permissions were not restored: " + why);
  }
  return 1;
}

// Undoes rewrite_entry_in_place by writing the previous text over the edited entry and applying
// the saved access again.
Result<std::size_t> put_back_edited(const PersistenceRemoval& r) {
  const fs::path at(utf8_path(r.location));
  if (auto st = make_parent(at); !st) return err(std::move(st).error());
  // The present text is read before the write because it is what the rollback below puts back. If
  // it cannot be read, the entry is left as it is.
  auto current = read_file_bounded(at, detail::kUndoFileLimit);
  if (!current) return err(std::move(current).error());
  // An error reported after the new content reached its place does not stop here, because the
  // access still has to be put on the file that is now there.
  if (WriteStatus written = write_text(at, r.previousContent); !content_placed(written)) {
    return err(std::move(written).error().message);
  }
  if (auto st = apply_saved_permissions(at, r.permissions); !st) {
    (void)write_text(at, *current);
    (void)apply_saved_permissions(at, r.permissions);
    return err("restore failed and was rolled back; permissions were not restored: " + std::move(st).error());
  }
  return 1;
}

}  // namespace

// Differently spelled paths are compared in their resolved form. Both must resolve: if either
// fails, only paths that are equal as written count as the same.
bool same_file_path(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  fs::path ca;
  fs::path cb;
  return !platform::canonical(a, ca) && !platform::canonical(b, cb) && ca == cb;
}

// The second search finds targets stored as UTF-16 text inside binary files: "ab" is then looked
// for as the bytes 61 00 62 00. An empty target would be found everywhere, so it matches nothing.
bool bytes_mention_target(std::string_view bytes, std::string_view target) {
  if (target.empty()) return false;
  if (contains(bytes, target)) return true;
  return contains(bytes, utf8_to_utf16le_bytes(target));
}

// The name is tried first because it needs no read. After that only the first kEntryScanBytes of
// the content are searched, so a mention further in is not seen, and content that cannot be read
// counts as no mention.
bool entry_mentions_target(const fs::path& entry, std::string_view target) {
  if (target.empty()) return false;
  const std::string name = entry.filename().string();
  if (is_valid_utf8(name) && contains(name, target)) return true;
  auto head = read_file_start(entry, kEntryScanBytes);
  if (!head) return false;
  return bytes_mention_target(std::string_view(reinterpret_cast<const char*>(head->data()), head->size()), target);
}

bool is_desktop_entry(const fs::path& entry, std::string_view text) {
  return lower_name(entry).ends_with(".desktop") || contains(text, "[Desktop Entry]");
}

// Decides between editing an entry's text and renaming the entry aside.
// disable_persistence_in_folder asks it again to learn why disable_content_for_kind gave nothing.
bool editable_in_place(std::string_view kind, const fs::path& entry, std::string_view text) {
  const std::string name = lower_name(entry);
  // This test has to come before the one on `kind`: a ".lnk" or ".bat" found under "run-key" must
  // be renamed, not edited as text.
  if (ends_with_any(name, {".lnk", ".exe", ".dll", ".com", ".cmd", ".bat", ".url"})) return false;
  if (is_desktop_entry(entry, text)) return true;
  if (kind == "run-key" || kind == "scheduled-task" || kind == "systemd-user" || kind == "launch-agent") return true;
  if (ends_with_any(name, {".desktop", ".xml", ".ini", ".plist", ".service"})) return true;
  return contains(text, "[Desktop Entry]") || contains(text, "[Service]") || contains(text, "<plist");
}

std::string disable_task_xml(std::string_view text) {
  std::string out(text);
  replace_all(out, "<Enabled>true</Enabled>", "<Enabled>false</Enabled>");
  // A tag just turned to false also counts here, so nothing is inserted beside it. This also makes
  // a second run return the same text, since the inserted line contains the tag as well.
  if (contains(out, "<Enabled>")) return out;
  if (const std::size_t at = out.rfind("</Task>"); at != std::string::npos) {
    out.insert(at, "<Settings><Enabled>false</Enabled></Settings>");
    return out;
  }
  append_on_own_line(out, "<Enabled>false</Enabled>");
  return out;
}

// The fallback for text of no known format. Lines that already carry the prefix are passed over,
// so repeated runs do not stack prefixes.
std::string comment_out_target_lines(std::string_view text, std::string_view target) {
  std::vector<std::string> lines = split_lines(text);
  for (std::string& line : lines) {
    if (!contains(line, target) || without_leading_blanks(line).starts_with(kDisabledLinePrefix)) continue;
    line = std::string(kDisabledLinePrefix) + line;
  }
  return join_lines(lines);
}

// Picks the editor by kind or by marks in the text, and the first match wins. Nothing is returned
// in two cases, when the entry must not be edited and when editing changes nothing, and the caller
// tells them apart with editable_in_place.
std::optional<std::string> disable_content_for_kind(std::string_view kind, const fs::path& entry, std::string_view text,
                                                    std::string_view target) {
  if (!editable_in_place(kind, entry, text)) return std::nullopt;
  std::string out;
  // The desktop test comes first, so a ".desktop" file listed under "systemd-user" is still edited
  // as a desktop entry.
  if (is_desktop_entry(entry, text)) {
    out = disable_desktop_entry(text);
  } else if (kind == "systemd-user" || contains(text, "[Service]") || contains(text, "[Unit]")) {
    out = disable_systemd_unit(text, target);
  } else if (kind == "launch-agent" || contains(text, "<plist") || contains(text, "<key>")) {
    out = disable_property_list(text);
  } else if (kind == "scheduled-task" || contains(text, "<Task") || contains(text, "<Command")) {
    out = disable_task_xml(text);
  } else {
    out = comment_out_target_lines(text, target);
  }
  if (out == text) return std::nullopt;
  return out;
}

Result<PersistenceRemoval> rewrite_entry_in_place(const fs::path& entry, std::string_view kind, std::string_view old_text,
                                                  std::string_view new_text) {
  // The access is captured before the write, because the atomic write puts a new file in the
  // entry's place and the old access must then be applied to it.
  auto permissions = capture_permissions(entry);
  if (!permissions) return err(std::move(permissions).error());
  // A write whose content reached the entry goes on, so that the record
  // describes the file whatever failed after the rename.
  if (WriteStatus written = write_text(entry, new_text); !content_placed(written)) {
    return err("disable " + display(entry) + ": " + written.error().message);
  }
  // Without its old access the edit is not kept: the old text and access are written back and no
  // record is made.
  if (auto st = apply_saved_permissions(entry, *permissions); !st) {
    (void)write_text(entry, old_text);
    (void)apply_saved_permissions(entry, *permissions);
    return err("left " + display(entry) + " unchanged because permissions could not be kept: " + std::move(st).error());
  }
  PersistenceRemoval r;
  r.location = display(entry);
  r.kind = std::string(kind);
  // The whole earlier text goes into the record, since put_back_edited restores the entry by
  // writing exactly this.
  r.previousContent = std::string(old_text);
  r.removedAt = now_text();
  r.permissions = std::move(*permissions);
  return r;
}

Result<PersistenceRemoval> rename_entry_disabled(const fs::path& entry, std::string_view kind) {
  EntryKind what = EntryKind::Missing;
  if (auto ec = platform::entry_kind(entry, what)) return err("disable " + display(entry) + ": " + ec.message());
  SavedPermissions permissions;
  // A link is renamed as a link, so no access is captured for it and the record's permissions stay
  // at their defaults.
  if (what != EntryKind::Link) {
    auto captured = capture_permissions(entry);
    if (!captured) return err(std::move(captured).error());
    permissions = std::move(*captured);
  }
  const std::string raw_name = entry.filename().string();
  // The new name is built as UTF-8 text for utf8_path, so undecodable bytes are replaced first. A
  // path without a file name, such as one ending in a separator, uses "entry".
  const std::string name = raw_name.empty() ? std::string("entry") : utf8_lossy(raw_name);
  const std::string stamp = std::to_string(unix_now_ns());
  // Each candidate is taken with the rename that never replaces: a name that
  // appears between two tries is never overwritten.
  for (int i = 0; i <= kNumberedDisabledNames; ++i) {
    // For "a.desktop" and stamp 5 the tries are "a.desktop.5", then "a.desktop.5-1",
    // "a.desktop.5-2" and so on, each followed by kDisabledSuffix. That ending is what later runs
    // use to skip the file.
    const std::string candidate_name =
        name + "." + stamp + (i == 0 ? std::string() : "-" + std::to_string(i)) + std::string(kDisabledSuffix);
    const fs::path candidate = sibling_path(entry, utf8_path(candidate_name));
    const std::error_code ec = place_without_replacing(entry, candidate);
    // Only a taken name leads to another try. Any other error would not be cured by a new name and
    // ends the attempt.
    if (ec == std::errc::file_exists) continue;
    if (ec) return err("disable " + display(entry) + ": " + ec.message());
    PersistenceRemoval r;
    r.location = display(candidate);
    r.kind = std::string(kind);
    r.removedAt = now_text();
    r.originalLocation = display(entry);
    r.renamed = true;
    r.permissions = std::move(permissions);
    return r;
  }
  return err("disable " + display(entry) + ": every disabled name for it is taken");
}

// Goes through the direct entries of one folder and disables those that name the target, by edit
// or by rename. Returns one undo record for each entry changed, which put_back_removed_entry takes
// later.
std::vector<PersistenceRemoval> disable_persistence_in_folder(const fs::path& folder, std::string_view kind,
                                                              std::string_view target) {
  std::vector<PersistenceRemoval> out;
  // An empty target is in every text: it names nothing to disable.
  if (target.empty()) return out;
  // The names are collected before anything is changed, because the renames and atomic writes
  // below alter the folder that is being listed.
  std::vector<fs::path> entries;
  (void)platform::list_folder(folder, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
    entries.push_back(folder / e.name);
    return true;
  });
  const fs::path target_path{utf8_path(target)};
  for (const fs::path& e : entries) {
    EntryKind what = EntryKind::Missing;
    // Folders are not entered, and an entry that has vanished or cannot be examined is passed
    // over.
    if (platform::entry_kind(e, what) || what == EntryKind::Missing || what == EntryKind::Folder) continue;
    // Renamed aside by an earlier run: already disabled, and its record
    // names it by this name.
    if (e.filename().string().ends_with(kDisabledSuffix)) continue;
    Result<PersistenceRemoval> step = err(std::string());
    const bool same = same_file_path(e, target_path);
    // The target itself and links are renamed, not edited: the target is what is to stop running,
    // and text read through a link belongs to the file it leads to.
    if (same || what == EntryKind::Link) {
      if (!same && !entry_mentions_target(e, target)) continue;
      step = rename_entry_disabled(e, kind);
    } else {
      auto text = read_file_bounded(e, kEntryScanBytes, platform::ReadWait::NoWait);
      // Content that is unreadable or not UTF-8 cannot be edited as text, so its name and raw
      // bytes are searched and a match is renamed aside.
      if (!text || !is_valid_utf8(*text)) {
        if (!entry_mentions_target(e, target)) continue;
        step = rename_entry_disabled(e, kind);
      } else if (!contains(*text, target)) {
        continue;
      } else if (auto disabled = disable_content_for_kind(kind, e, *text, target)) {
        step = rewrite_entry_in_place(e, kind, *text, *disabled);
      } else if (!editable_in_place(kind, e, *text)) {
        step = rename_entry_disabled(e, kind);
      } else {
        continue;  // already disabled
      }
    }
    // An entry that could not be disabled adds no record and its error text is dropped, while the
    // remaining entries are still tried. A caller learns of it only by the record being absent.
    if (step) out.push_back(std::move(*step));
  }
  return out;
}

// Puts the records back in order and stops at the first failure, leaving the earlier ones
// restored. The number returned is that of the records given, skipped ones included.
Result<std::size_t> put_back_removed_entry(const std::vector<PersistenceRemoval>& records) {
  for (const PersistenceRemoval& r : records) {
    // A record with no location, no rename and no earlier text describes nothing that could be put
    // back.
    if (r.location.empty() && !r.renamed && r.previousContent.empty()) continue;
    auto done = r.renamed ? put_back_renamed(r) : put_back_edited(r);
    if (!done) return err(std::move(done).error());
  }
  return records.size();
}

}  // namespace velk::removal

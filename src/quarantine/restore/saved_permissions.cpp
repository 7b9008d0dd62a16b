/*
 * Judges saved access lists and autostart records purely as text, without touching the system. The
 * access-list part finds the "D:" section, cuts it into parenthesised entries, splits each into
 * fields and tests the rights and account fields to decide which warnings apply. The record part
 * compares a path with a record's two locations and then searches its former content for the path
 * as a whole word. Both parts share the same trimming and ASCII case folding, and neither keeps
 * state between calls.
 */
#include "quarantine/restore/saved_permissions.h"

#include <algorithm>
#include <cstdint>

#include "velk/base/strings.h"

namespace velk::quarantine {

namespace {

// Tested only against rights written in hex; letter codes go through the lists below, so a change
// to one form needs its counterpart in the other. For example, 0x120116 shares 0x116 with this
// mask and counts as write, while 0x120089 shares no bit.
constexpr std::uint32_t kWriteMask = 0x500C0116;
constexpr std::uint32_t kDeleteMask = 0x10010040;

const std::vector<std::string_view>& write_codes() {
  static const std::vector<std::string_view> codes = {"GA", "FA", "GW", "FW", "WD", "WO"};
  return codes;
}
const std::vector<std::string_view>& delete_codes() {
  static const std::vector<std::string_view> codes = {"GA", "FA", "SD", "DC"};
  return codes;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length test must come first, because std::equal reads as many characters from the second
// text as the first one has.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool any_of_words(std::string_view account, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return same_text(account, w); });
}

bool is_everyone(std::string_view a) { return any_of_words(a, {"WD", "S-1-1-0", "Everyone"}); }
bool is_users(std::string_view a) { return any_of_words(a, {"BU", "S-1-5-32-545", "Users"}); }
// Not a comparison with the current user's SID: any account that starts with "S-1-5-21-" and has
// something after it counts, as do the listed aliases.
bool is_the_user(std::string_view a) {
  if (any_of_words(a, {"AU", "IU", "OW", "CO", "S-1-5-11", "S-1-5-4"})) return true;
  return a.size() > 9 && same_text(a.substr(0, 9), "S-1-5-21-");
}

// Position of the first "D:" (letter case ignored), or npos.
std::size_t dacl_start(std::string_view sddl) {
  // Comparing i + 1 with the size avoids the wrap-around that size() - 1 would give on an empty
  // text. In "O:BAD:(A;;FA;;;WD)" the result is 4.
  for (std::size_t i = 0; i + 1 < sddl.size(); ++i) {
    if (lower(sddl[i]) == 'd' && sddl[i + 1] == ':') return i;
  }
  return std::string_view::npos;
}

// "A;;FA;;;WD" becomes "A", "", "FA", "", "", "WD", so type, rights and account sit at 0, 2 and 5.
// Short entries are padded to six fields, which lets the caller index 5 without a check. The views
// point into the caller's text.
std::vector<std::string_view> split_fields(std::string_view entry) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t semi = entry.find(';', start);
    out.push_back(trimmed(entry.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start)));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  while (out.size() < 6) out.emplace_back();
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool is_boundary(char c) { return is_space(c) || std::string_view("\"'<>=,;()|").find(c) != std::string_view::npos; }

bool looks_windows(std::string_view s) {
  if (s.find('\\') != std::string_view::npos) return true;
  return s.size() >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':';
}

// One side looking like a Windows path is enough to ignore case; otherwise "/home/A" and "/home/a"
// stay different.
bool same_location(std::string_view a, std::string_view b) {
  if (looks_windows(a) || looks_windows(b)) return same_text(a, b);
  return a == b;
}

}  // namespace

bool rights_include(std::string_view rights, const std::vector<std::string_view>& codes, std::uint32_t mask) {
  const std::string_view r = trimmed(rights);
  // Both forms need at least two characters, and the prefix test below reads r[1].
  if (r.size() < 2) return false;
  if (r[0] == '0' && (r[1] == 'x' || r[1] == 'X')) {
    std::string_view digits = r.substr(2);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return false;
    std::uint64_t value = 0;
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      value = value * 16 + static_cast<std::uint64_t>(d);
      // Checked after each digit, so the value is at most 32 bits wide before the next
      // multiplication and the 64-bit sum cannot wrap, however long the field is.
      if (value > 0xFFFFFFFFull) return false;
    }
    return (static_cast<std::uint32_t>(value) & mask) != 0;
  }
  if (r.size() % 2 != 0) return false;
  // Steps by whole codes: "GRGW" is read as "GR" and "GW", never as "RG" across the two.
  for (std::size_t i = 0; i < r.size(); i += 2) {
    const std::string_view code = r.substr(i, 2);
    if (std::any_of(codes.begin(), codes.end(), [&](std::string_view c) { return same_text(code, c); })) return true;
  }
  return false;
}

bool dacl_flags_protected(std::string_view sddl) {
  const std::size_t d = dacl_start(sddl);
  if (d == std::string_view::npos) return false;
  const std::string_view after = sddl.substr(d + 2);
  // With no "(" the whole rest of the text is taken as flags.
  const std::string_view flags = after.substr(0, after.find('('));
  return std::any_of(flags.begin(), flags.end(), [](char c) { return lower(c) == 'p'; });
}

std::vector<std::string> saved_permission_warnings(std::string_view sddl) {
  std::vector<std::string> out;
  const std::size_t d = dacl_start(sddl);
  if (d == std::string_view::npos) return out;
  if (dacl_flags_protected(sddl)) out.emplace_back(kWarnProtected);

  // The list runs to the first "S:" outside parentheses.
  std::string_view list = sddl.substr(d + 2);
  int depth = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Depth is tracked so that an "S:" inside an entry does not end the list; a stray ")" cannot
    // push it below zero.
    if (list[i] == '(') ++depth;
    else if (list[i] == ')' && depth > 0) --depth;
    else if (depth == 0 && lower(list[i]) == 's' && i + 1 < list.size() && list[i + 1] == ':') {
      list = list.substr(0, i);
      break;
    }
  }

  // Collected as flags and emitted after the loop, so the warnings keep a fixed order and appear
  // once, whatever the order or number of entries.
  bool everyone_write = false, users_write = false, deny_delete = false;
  depth = 0;
  std::size_t open = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '(') {
      // Remembers where the outermost entry's text begins; nested parentheses stay part of that
      // entry, and one that is never closed is not judged.
      if (depth++ == 0) open = i + 1;
    } else if (list[i] == ')' && depth > 0) {
      if (--depth != 0) continue;
      const auto fields = split_fields(list.substr(open, i - open));
      const std::string_view type = fields[0], rights = fields[2], account = fields[5];
      if (same_text(type, "A") || same_text(type, "OA")) {
        if (rights_include(rights, write_codes(), kWriteMask)) {
          everyone_write = everyone_write || is_everyone(account);
          users_write = users_write || is_users(account);
        }
      } else if (same_text(type, "D") || same_text(type, "OD")) {
        if (rights_include(rights, delete_codes(), kDeleteMask) &&
            (is_everyone(account) || is_users(account) || is_the_user(account))) {
          deny_delete = true;
        }
      }
    }
  }
  if (everyone_write) out.emplace_back(kWarnEveryoneWrite);
  if (users_write) out.emplace_back(kWarnUsersWrite);
  if (deny_delete) out.emplace_back(kWarnDenyDelete);
  return out;
}

std::string default_restore_sddl(std::string_view user_sid) {
  // Carries no flags before the first "(", so dacl_flags_protected gives false for this text.
  return "D:(A;;GA;;;" + std::string(user_sid) + ")(A;;FA;;;SY)(A;;FA;;;BA)";
}

bool persistence_record_matches(const removal::PersistenceRemoval& record, std::string_view original_path) {
  const std::string_view path = trimmed(original_path);
  // An empty path would equal an empty location and be found in any content, tying it to unrelated
  // records.
  if (path.empty()) return false;
  if (same_location(trimmed(record.location), path) || same_location(trimmed(record.originalLocation), path)) {
    return true;
  }
  const bool fold = looks_windows(path);
  const std::string hay = fold ? to_lower_ascii(record.previousContent) : record.previousContent;
  const std::string needle = fold ? to_lower_ascii(path) : std::string(path);
  // The search resumes one character after a rejected hit. In "/h/a.sh.old /h/a.sh" the first hit
  // for "/h/a.sh" is followed by "." and refused, while the second ends the text and matches.
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
    const bool before = at == 0 || is_boundary(hay[at - 1]);
    const std::size_t end = at + needle.size();
    const bool after = end == hay.size() || is_boundary(hay[end]);
    if (before && after) return true;
  }
  return false;
}

}  // namespace velk::quarantine

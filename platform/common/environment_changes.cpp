/*
 * Applies removals and settings to a list of "NAME=value" strings, and packs such a list into one
 * NUL-separated block. Removals run before settings, and a setting first drops the entries its
 * name matches, so a name in both ends up set, at the end of the list. Both jobs share the same
 * name splitting and ASCII letter folding. Strings that are dropped or packed are overwritten with
 * zeros before they are released.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "velk/platform/process_launcher.h"

namespace velk::platform {

namespace {

// For "=C:=C:\" the search from index 1 finds the second "=", giving the name "=C:"; an entry
// without one is all name.
std::string_view entry_name(std::string_view entry) {
  // A leading "=" belongs to the name (Windows keeps "=C:=C:\\" entries).
  const std::size_t eq = entry.find('=', entry.empty() ? 0 : 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_name(std::string_view a, std::string_view b, bool case_insensitive) {
  if (a.size() != b.size()) return false;
  if (!case_insensitive) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// Growing to the full capacity first brings bytes left beyond the current size under the loop, and
// volatile keeps the writes from being optimised away.
void wipe_text(std::string& text) noexcept {
  text.resize(text.capacity());
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

void drop_name(std::vector<std::string>& entries, std::string_view name, bool case_insensitive) {
  auto keep = entries.begin();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (same_name(entry_name(*it), name, case_insensitive)) {
      wipe_text(*it);
      continue;
    }
    if (keep != it) *keep = std::move(*it);
    ++keep;
  }
  // A moved-from string may still hold old bytes, so the tail is wiped before it is erased.
  for (auto it = keep; it != entries.end(); ++it) wipe_text(*it);
  entries.erase(keep, entries.end());
}

}  // namespace

std::vector<std::string> apply_environment_changes(std::vector<std::string> entries, const EnvironmentChanges& changes,
                                                   bool case_insensitive) {
  for (const std::string& name : changes.remove) drop_name(entries, name, case_insensitive);
  for (const auto& [name, value] : changes.set) {
    drop_name(entries, name, case_insensitive);
    std::string entry;
    // Reserved in full so that no append reallocates and leaves a copy of the value in freed
    // memory.
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string sorted_environment_block(std::vector<std::string> entries) {
  // Compares names, not whole entries: "A=" sorts before "A1=", although the character "1" is
  // below "=".
  std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    const std::string_view na = entry_name(a);
    const std::string_view nb = entry_name(b);
    const std::size_t n = std::min(na.size(), nb.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto ca = static_cast<unsigned char>(upper(na[i]));
      const auto cb = static_cast<unsigned char>(upper(nb[i]));
      if (ca != cb) return ca < cb;
    }
    return na.size() < nb.size();
  });
  std::size_t total = 1;
  for (const std::string& e : entries) total += e.size() + 1;
  std::string block;
  block.reserve(total);
  for (const std::string& e : entries) block.append(e).push_back('\0');
  block.push_back('\0');
  if (entries.empty()) block.push_back('\0');  // an empty block is two NULs
  wipe_environment_entries(entries);
  return block;
}

void wipe_environment_entries(std::vector<std::string>& entries) noexcept {
  for (std::string& e : entries) wipe_text(e);
  entries.clear();
}

}  // namespace velk::platform

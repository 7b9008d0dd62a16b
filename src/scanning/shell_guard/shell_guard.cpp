/*
 * Turns the first bytes of a file into a list of finding names. The bytes are cut to the window,
 * decoded and lower-cased into one text, and fixed substrings are searched in it; the raw bytes of
 * the same window then go through the engine's byte rules. The searches cover the whole text
 * rather than single lines, so the parts of a combined pattern may stand in any order and on
 * different lines.
 */
#include "scanning/shell_guard/shell_guard.h"

#include <algorithm>
#include <array>

#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::shell_guard {
namespace {

// The trailing space or tab is part of the pattern, so "curling" does not count as a fetch.
constexpr std::array<std::string_view, 4> kFetch = {"curl ", "curl\t", "wget ", "wget\t"};
constexpr std::array<std::string_view, 6> kPipe = {"| bash", "|bash", "| sh", "|sh", "| /bin/bash", "| /bin/sh"};
constexpr std::array<std::string_view, 4> kTempTarget = {"/tmp/", "/dev/shm", ">/tmp", "> /tmp"};
constexpr std::array<std::string_view, 2> kMakeExecutable = {"chmod +x", "chmod 7"};
constexpr std::array<std::string_view, 10> kReverseShell = {
    "/dev/tcp/",   "bash -i >&",    "bash -i >%",   "nc -e /bin",    "ncat -e ", "python -c \"import socket",
    "python3 -c \"import socket", "socat exec:", "mkfifo /tmp/", "0<&196;exec 196<>/dev/tcp"};
// Patterns must be written in lower case because the text is: "chmod -R /" arrives here as "chmod
// -r /".
constexpr std::array<std::string_view, 7> kDestructive = {
    "rm -rf /", "rm -rf /*", "mkfs.", "dd if=/dev/zero of=/dev/", ":(){:|:&};:", "chmod -r /", "chown -r /"};

template <std::size_t N>
bool any_of(std::string_view text, const std::array<std::string_view, N>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [text](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// Returns the first match in table order, not the one that stands first in the text. With
// kReverseShell, "bash -i >& /dev/tcp/h/9" gives "/dev/tcp/". An empty result means no match, so a
// table must not hold an empty pattern.
template <std::size_t N>
std::string_view first_of(std::string_view text, const std::array<std::string_view, N>& patterns) {
  for (std::string_view p : patterns) {
    if (text.find(p) != std::string_view::npos) return p;
  }
  return {};
}

bool has(std::string_view text, std::string_view p) { return text.find(p) != std::string_view::npos; }

// Gives one kind at most, tried in the order cron, shell-profile, systemd. Naming a profile file
// is not enough: without ">>" in the text, "cat ~/.bashrc" yields nothing.
std::string_view persistence_kind(std::string_view t) {
  if ((has(t, "crontab") && (has(t, "-e") || has(t, ">>"))) || has(t, "/etc/cron.") || has(t, "cron.d/"))
    return "cron";
  if (has(t, ">>") && (has(t, ".bashrc") || has(t, ".bash_profile") || has(t, ".profile") || has(t, ".zshrc")))
    return "shell-profile";
  if (has(t, "systemctl enable") || has(t, "/etc/systemd/system/") ||
      (has(t, "~/.config/systemd/user/") && has(t, ">>")) || (has(t, ".service") && (has(t, "tee ") || has(t, ">>"))))
    return "systemd";
  return {};
}

}  // namespace

std::vector<std::string> shell_guard_assess(std::string_view lower) {
  std::vector<std::string> out;
  // A fetch needs a second half: a pipe into a shell, or a temporary path together with a chmod
  // that makes something executable.
  if (any_of(lower, kFetch) && (any_of(lower, kPipe) || (any_of(lower, kTempTarget) && any_of(lower, kMakeExecutable))))
    out.emplace_back("download-cradle");
  if (const auto p = first_of(lower, kReverseShell); !p.empty()) out.push_back("reverse-shell:" + std::string(p));
  if (const auto p = first_of(lower, kDestructive); !p.empty()) out.push_back("destructive:" + std::string(p));
  if (const auto k = persistence_kind(lower); !k.empty()) out.push_back("persistence:" + std::string(k));
  return out;
}

std::string shell_guard_text(std::span<const std::uint8_t> bytes) {
  // The min is required, since span::first with a count above the span's size is undefined.
  const auto head = bytes.first(std::min(bytes.size(), kShellGuardBytes));
  return to_lower_ascii(utf8_lossy(std::string_view(reinterpret_cast<const char*>(head.data()), head.size())));
}

std::vector<std::string> shell_guard_findings(const engine::TellStore& rules, std::span<const std::uint8_t> bytes) {
  std::vector<std::string> out = shell_guard_assess(shell_guard_text(bytes));
  const auto head = bytes.first(std::min(bytes.size(), kShellGuardBytes));
  // The byte rules get the raw window, because decoding and lower-casing would have changed the
  // bytes.
  const engine::EngineScanReport r = engine::pe_structural_tells(rules, head);
  // Below both bars the hits are dropped, even if some rules matched.
  if (r.score >= 0.8f || (r.injection && r.entropy > 7.2)) {
    for (const engine::TellHit& hit : r.hits) out.push_back("byte-rule:" + hit.name);
  }
  return out;
}

}  // namespace velk::shell_guard

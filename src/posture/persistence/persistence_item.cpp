/*
 * Turns the loosely typed JSON that the autostart scripts print into finished rows. An item is
 * read with defaults for absent or mistyped members, its source is mapped to a kind and its
 * command to an executable, and additive rules score these facts. Row assembly joins the score
 * with the signature, the age and the Task Manager state. The functions share no changeable state,
 * but existence, age and therefore risk depend on the file system and the clock at the time of the
 * call.
 */
#include "posture/persistence/persistence_item.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>
#include <velk/platform/file_ops.h>

#include "support/clock.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/base/paths.h"

namespace velk::posture {

std::string enumeration_failed_reason(std::string_view what) {
  return fmt::format("Unavailable: persistence enumeration failed ({}). No entries invented.", what);
}

// ---- Reading what the scripts print ------------------------------------------

namespace {

const JsonValue* member(const JsonValue& v, std::string_view key) { return v.find_last(key); }

std::optional<std::string> string_member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

bool bool_member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  return m != nullptr && m->is_bool() && m->as_bool();
}

}  // namespace

PersistenceScriptItem read_script_item(const JsonValue& value) {
  PersistenceScriptItem item;
  item.source = string_member(value, "Source").value_or("?");
  item.path = string_member(value, "Path").value_or("");
  item.label = string_member(value, "Label").value_or("(unnamed)");
  // An empty program becomes none, so later steps can treat a present program as text worth
  // parsing.
  if (auto program = string_member(value, "Program"); program && !program->empty()) item.program = std::move(program);
  item.runAtLoad = bool_member(value, "RunAtLoad");
  item.keepAlive = bool_member(value, "KeepAlive");
  return item;
}

std::vector<JsonValue> list_member(const JsonValue& answer, std::string_view key) {
  const JsonValue* items = member(answer, key);
  if (items == nullptr || items->is_null()) return {};
  if (items->is_array()) return items->as_array();
  // PowerShell may print a one-element list as the bare element, so a lone value is wrapped rather
  // than dropped.
  return {*items};
}

StartupApprovedMap startup_approved_map(const std::vector<JsonValue>& records) {
  StartupApprovedMap map;
  for (const JsonValue& r : records) {
    const auto name = string_member(r, "Name");
    const JsonValue* enabled = member(r, "Enabled");
    if (!name || enabled == nullptr || !enabled->is_bool()) continue;
    const std::string key = to_lower_full(trim_white_space(*name));
    if (key.empty()) continue;
    auto [it, fresh] = map.emplace(key, enabled->as_bool());
    // When a name is recorded twice, one disabled record wins whatever the order: true then false
    // and false then true both give false.
    if (!fresh) it->second = it->second && enabled->as_bool();
  }
  return map;
}

// ---- Kinds and executables ---------------------------------------------------

std::string persistence_kind(std::string_view source) {
  const std::string s = to_lower_full(source);
  const auto has = [&s](std::string_view part) { return s.find(part) != std::string::npos; };
  // The first match decides. A source ending in "Run" matches here, while "Win32_StartupCommand"
  // falls through to its own test below and still becomes a run_key, hence a startup application.
  if (has("runonce") || has(" run") || s.ends_with("run")) return "run_key";
  if (has("startupfolder")) return "startup_folder";
  if (has("scheduledtask")) return "scheduled_task";
  if (s == "service") return "service";
  if (s.starts_with("wmi")) return "wmi";
  if (has("win32_startup")) return "run_key";
  return "unknown";
}

bool is_startup_application_kind(std::string_view kind) { return kind == "run_key" || kind == "startup_folder"; }

std::optional<std::string> executable_from_command(std::string_view command) {
  const std::string_view text = trim_white_space(command);
  if (text.empty()) return std::nullopt;
  if (text.front() == '"') {
    const std::size_t close = text.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(1, close - 1));
  }
  const std::vector<std::string_view> words = split_unicode_white_space(text);
  if (words.empty()) return std::nullopt;
  return std::string(trim_ascii(words.front(), "\""));
}

namespace {

// "%NAME%": a "%", at least one other character, and a closing "%".
bool has_unexpanded_variable(std::string_view s) {
  for (std::size_t open = s.find('%'); open != std::string_view::npos; open = s.find('%', open + 1)) {
    const std::size_t close = s.find('%', open + 1);
    if (close == std::string_view::npos) return false;
    if (close > open + 1) return true;
  }
  return false;
}

bool metadata_readable(std::string_view path, platform::FileInfo& info) {
  return !platform::stat_path(utf8_path(path), info);
}

}  // namespace

// A bare name like rundll32.exe would be looked up in the current directory, and a path holding
// %TEMP% would seem missing, so neither is looked up at all.
bool executable_is_examinable(std::string_view executable) {
  return platform::is_local_absolute_path(executable) && !has_unexpanded_variable(executable);
}

bool executable_exists(std::string_view executable) {
  platform::FileInfo info;
  return executable_is_examinable(executable) && metadata_readable(executable, info);
}

std::optional<std::int64_t> age_days_between(std::int64_t mtime_secs, std::int64_t now_secs) {
  // Times before 1970 count as unknown. 86399 s give 0 days and 172800 s give 2; a file dated two
  // days ahead gives -2, which the risk rules still count as recent.
  if (mtime_secs < 0) return std::nullopt;
  return (now_secs - mtime_secs) / 86400;  // C++ division truncates toward zero
}

std::optional<std::int64_t> binary_age_days(std::string_view path) {
  platform::FileInfo info;
  if (!executable_is_examinable(path) || !metadata_readable(path, info)) return std::nullopt;
  return age_days_between(info.mtime, static_cast<std::int64_t>(unix_now_secs()));
}

// ---- Risk rules --------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 5> kFolderFragments = {"\\temp\\", "\\tmp\\", "\\appdata\\local\\temp\\",
                                                              "\\users\\public\\", "\\downloads\\"};
constexpr std::array<std::string_view, 7> kScriptHosts = {"powershell", "cmd.exe", "wscript", "cscript",
                                                          "mshta",      "rundll32", "regsvr32"};
constexpr std::array<std::string_view, 10> kSuspiciousWords = {"torrent",      "toolbar",       "coupon",
                                                               "optimizer",    "pc cleaner",    "driverupdater",
                                                               "reimage",      "searchprotect", "browsefox",
                                                               "open candy"};

}  // namespace

// Adds up points, collects reasons, then maps the total to a level: from 5 high, from 2 medium,
// below that low, with an exception for Microsoft signatures. A WMI source alone scores 4 and is
// medium; if it also launches a script host it scores 6 and is high.
RiskAssessment assess_persistence_risk(const RiskFacts& f) {
  std::string hay = to_lower_full(f.label);
  hay += ' ';
  if (f.program) hay += to_lower_full(*f.program);
  hay += ' ';
  hay += to_lower_full(f.executable);
  const auto has = [&hay](std::string_view part) { return hay.find(part) != std::string::npos; };

  int score = 0;
  std::vector<std::string> reasons{fmt::format("Source: {}.", f.source)};
  const bool program = f.program.has_value();
  // Present in the rule set, though the scheduled-task script prints every
  // task with KeepAlive false and reading turns an empty program into none.
  if (f.source == "ScheduledTask" && f.keepAlive) {
    reasons.emplace_back("Scheduled task with boot/logon/session-style trigger.");
    score += 1;
  }
  if (program && f.program->empty()) {
    reasons.emplace_back("No program/command recorded.");
    score += 2;
  }
  if (f.source.starts_with("Wmi")) {
    reasons.emplace_back("WMI event subscription \u2014 classic persistence; verify the client expects it.");
    score += 4;
  }
  if (program && !f.program->empty()) {
    for (std::string_view fragment : kFolderFragments) {
      if (!has(fragment)) continue;
      reasons.push_back(fmt::format("Executable path involves '{}' \u2014 unusual for legitimate autoruns.", fragment));
      score += 3;
    }
    // Scored once however many hosts match: cmd.exe starting powershell adds 2, not 4.
    if (std::any_of(kScriptHosts.begin(), kScriptHosts.end(), has)) {
      reasons.emplace_back("Launches a script host or living-off-the-land binary \u2014 review arguments.");
      score += 2;
    }
    // Only a name that is examined at all can be found missing.
    platform::FileInfo info;
    if (!f.executable.empty() && executable_is_examinable(f.executable) && !metadata_readable(f.executable, info)) {
      reasons.push_back(
          fmt::format("Points at '{}', which does not exist \u2014 orphaned leftover.", f.executable));
      score += 1;
    }
  }
  // An unchecked signature gives a reason but no points, so running out of checks or time does not
  // raise the risk. A valid signature of another publisher gives neither.
  if (f.signature.checked && f.signature.microsoft) {
    reasons.emplace_back("Signed by a Microsoft publisher.");
    score -= 1;
  } else if (f.signature.checked && !f.executable.empty() && !f.signature.valid) {
    reasons.emplace_back("Executable is unsigned (Authenticode not Valid).");
    score += 3;
  } else if (!f.signature.checked) {
    reasons.emplace_back("Authenticode was not checked for this entry.");
  }
  if (f.ageDays && *f.ageDays < 15) {
    reasons.push_back(fmt::format(
        "Binary modified {} day(s) ago \u2014 recent; correlate with when the problem started.", *f.ageDays));
    score += 1;
  }
  for (std::string_view word : kSuspiciousWords) {
    if (!has(word)) continue;
    reasons.push_back(fmt::format("Name/path matches suspicious fragment '{}'.", word));
    score += 4;
  }

  const bool microsoft = f.signature.checked && f.signature.microsoft;
  std::string level;
  // The minus point is already in the score. A recently modified cmd.exe scores 2 + 1 - 1 = 2,
  // which is low when signed by Microsoft and would be medium otherwise.
  if (microsoft && score < 3) {
    level = "low";
  } else if (score >= 5) {
    level = "high";
  } else if (score >= 2) {
    level = "medium";
  } else {
    level = "low";
  }
  // One reason means only the source line is there, as for a validly signed, old program of
  // another publisher that no rule matched.
  if (reasons.size() == 1)
    reasons.emplace_back("No high-risk markers. Confirm with the client that they expect this entry.");
  return RiskAssessment{std::move(level), std::move(reasons)};
}

// ---- Task Manager state, rows ------------------------------------------------

std::string label_file_stem(std::string_view name) {
  // Cuts at either slash, then at the last dot: C:\Start\Tool.v2.lnk gives Tool.v2. A leading dot
  // does not start an extension, so .lnk stays whole, and a trailing slash gives an empty stem.
  const std::size_t slash = name.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return {};
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

std::optional<bool> startup_approved_state(std::string_view kind, std::string_view label,
                                           const StartupApprovedMap& map) {
  if (!is_startup_application_kind(kind)) return std::nullopt;
  if (map.empty()) return true;
  if (auto it = map.find(to_lower_full(label)); it != map.end()) return it->second;
  // Lets the label Tool.lnk match a record named tool when the full name has none. A startup entry
  // without a record counts as enabled.
  if (auto it = map.find(to_lower_full(label_file_stem(label))); it != map.end()) return it->second;
  return true;
}

std::string persistence_item_key(const PersistenceScriptItem& item) {
  // key_label_program splits this text again and repeats_a_seen_entry compares the parts, so
  // order, separators and lowering must stay in step with both.
  return item.source + "|" + to_lower_full(item.label) + "|" + (item.program ? to_lower_full(*item.program) : "");
}

std::string persistence_item_path(const PersistenceScriptItem& item) {
  // The fallback keeps items without a path apart; with an empty string audit_rows would keep only
  // the first of them.
  return item.path.empty() ? item.source + "\\" + item.label : item.path;
}

PersistenceItem assemble_persistence_row(const PersistenceScriptItem& item, std::string_view kind,
                                         std::string_view executable, const SignatureVerdict& signature,
                                         std::optional<std::int64_t> age_days, const StartupApprovedMap& map) {
  RiskFacts facts;
  facts.source = item.source;
  facts.label = item.label;
  if (item.program) facts.program = *item.program;
  facts.executable = executable;
  facts.ageDays = age_days;
  facts.signature = signature;
  facts.keepAlive = item.keepAlive;
  RiskAssessment risk = assess_persistence_risk(facts);

  PersistenceItem row;
  row.enabled = startup_approved_state(kind, item.label, map);
  if (row.enabled)
    risk.reasons.push_back(fmt::format("StartupApproved: {} (Task Manager Startup apps evidence).",
                                       *row.enabled ? "enabled" : "disabled"));
  risk.reasons.emplace_back("Startup impact: not measured (no trustworthy impact API in this build).");
  row.path = persistence_item_path(item);
  row.label = "[" + item.source + "] " + item.label;
  row.program = item.program;
  row.runAtLoad = item.runAtLoad;
  row.keepAlive = item.keepAlive;
  if (signature.checked) {
    row.signed_ = signature.valid;
    row.appleSigned = signature.microsoft;
    row.signingAuthority = signature.authority;
  }
  row.ageDays = age_days;
  row.risk = std::move(risk.level);
  row.reasons = std::move(risk.reasons);
  // Only Startup folder labels lose their extension, since they are file names; a Run value called
  // Foo 1.2 would otherwise turn into Foo 1.
  if (trim_white_space(item.label).empty()) {
    row.name = "(unnamed)";
  } else if (std::string stem = label_file_stem(item.label); kind == "startup_folder" && !stem.empty()) {
    row.name = std::move(stem);
  } else {
    row.name = item.label;
  }
  row.sourceKind = std::string(kind);
  row.isStartupApplication = is_startup_application_kind(kind);
  return row;
}

// Has the shape of a real entry, so a failure or an empty result can still answer one row; the
// reserved path and the kind "sentinel" set it apart.
PersistenceItem persistence_sentinel_item(std::string reason) {
  PersistenceItem row;
  row.path = std::string(kPersistenceAuditSentinel);
  row.label = "Persistence audit";
  row.name = "Persistence audit";
  row.risk = "medium";
  row.reasons = {std::move(reason)};
  row.sourceKind = "sentinel";
  return row;
}

PersistenceItem persistence_cap_item() {
  PersistenceItem row = persistence_sentinel_item(
      fmt::format("Showing first {} entries (risk-sorted). Enumeration was larger \u2014 not truncated silently "
                  "without this note.",
                  kPersistenceInventoryCap));
  row.path = std::string(kPersistenceAuditCapSentinel);
  // Low is the last rank, so the appended note leaves the list in sorted order.
  row.risk = "low";
  return row;
}

void sort_by_risk(std::vector<PersistenceItem>& rows) {
  const auto rank = [](const PersistenceItem& r) { return r.risk == "high" ? 0 : r.risk == "medium" ? 1 : 2; };
  // Stability keeps collection order within a level, so the same input always loses the same rows
  // to the cap.
  std::stable_sort(rows.begin(), rows.end(),
                   [&rank](const PersistenceItem& a, const PersistenceItem& b) { return rank(a) < rank(b); });
}

std::string persistence_rows_json(const std::vector<PersistenceItem>& rows) { return json::encode(rows); }

}  // namespace velk::posture

// The rule engine's evaluation of one event: actor table, window, lineage,
// actor, matching, tallies, firing, the response decision and the budgets.
#include "velk/behavior/engine.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "velk/base/bytes.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/clock.h"

namespace velk::behavior {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Matched rules are stored as 16-bit indexes, 0 to 65535, so rules past this count are not
// evaluated.
constexpr std::size_t kMaxCountedRules = 65'536;
// This limit and the next also end the walks when parent ids form a loop, as reused process ids
// can make them do (10 under 20 under 10).
constexpr int kLineageLookups = 4;
constexpr int kActorClimbs = 8;

// Tests against the remaining room before adding, since the sum itself would wrap.
std::uint32_t add_sat(std::uint32_t a, std::uint32_t b) { return a > kU32Max - b ? kU32Max : a + b; }
// Stops at 0, so an event older than the reference time has age 0 and not a huge one.
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool holds(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool contains_any(std::string_view text, const std::vector<std::string>& needles) {
  for (const std::string& n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool contains_all(std::string_view text, const std::vector<std::string>& needles) {
  for (const std::string& n : needles) {
    if (text.find(n) == std::string_view::npos) return false;
  }
  return true;
}

// The event's texts that several rules compare, worked out once.
struct EventTexts {
  std::string_view kind;
  std::string cmdline;      // ASCII lower case
  std::string path_text;    // path, image, registry key and value, normalised
  std::string extension;
  std::string access;       // ASCII lower case
  std::string actor_stem;
  std::string target_stem;
  bool cross_process = false;
};

// The joined path text lets one path filter see file path, image and registry fields alike: a key
// ending in "\CurrentVersion\RunOnce" becomes ".../currentversion/runonce" and contains
// "currentversion/run". The spaces between the parts stop a needle without a space from matching
// across two fields.
EventTexts event_texts(const BehaviorEvent& e) {
  EventTexts t;
  t.kind = kind_word(e.kind);
  t.cmdline = to_lower_ascii(e.cmdline);
  std::string joined;
  joined.reserve(e.path.size() + e.image.size() + e.registry_key.size() + e.registry_value.size() + 3);
  joined.append(e.path).append(" ").append(e.image).append(" ").append(e.registry_key).append(" ").append(
      e.registry_value);
  t.path_text = normalize_rule_path(joined);
  t.extension = file_extension_lower(e.path);
  t.access = to_lower_ascii(e.access);
  t.actor_stem = image_stem(e.image);
  t.target_stem = image_stem(e.target_image);
  t.cross_process = is_cross_process(e);
  return t;
}

// B: make room for the event's process and record it.
void update_actor_table(BehaviorEngine& eng, const BehaviorEvent& e) {
  // A process that is already known replaces its own entry and needs no room.
  if (eng.actors.size() >= eng.max_nodes && !eng.actors.contains(e.pid)) {
    // Twice the window: with window_ms 10000 and a latest time of 100000, entries last seen before
    // 80000 go.
    const std::uint64_t horizon = sub_sat(eng.latest_event_time, bin::sat_add(eng.window_ms, eng.window_ms));
    std::erase_if(eng.actors, [&](const auto& kv) { return kv.second.last_seen < horizon; });
    // If nothing was stale enough, the single entry seen longest ago makes way.
    if (eng.actors.size() >= eng.max_nodes) {
      auto oldest = eng.actors.begin();
      for (auto it = eng.actors.begin(); it != eng.actors.end(); ++it) {
        if (it->second.last_seen < oldest->second.last_seen) oldest = it;
      }
      // With max_nodes 0 the table can be empty here, and there is then nothing to erase.
      if (oldest != eng.actors.end()) eng.actors.erase(oldest);
    }
  }
  // Recorded before the lineage and actor walks, so the event's own process is always found as
  // their starting point.
  eng.actors.insert_or_assign(e.pid, ActorEntry{e.image, e.parent_image, e.ts_ms, e.ppid});
  eng.latest_event_time = std::max(eng.latest_event_time, e.ts_ms);
}

// C: age the window, then keep it below max_events.
void slide_window(BehaviorEngine& eng) {
  // Ages are measured against the newest event time, not the wall clock. A record exactly
  // window_ms old stays. Ageing out is normal and is not counted as a drop; eviction for space in
  // the next loop is, and it leaves room for the record of the current event.
  while (!eng.window.empty() && sub_sat(eng.latest_event_time, eng.window.front().ts_ms) > eng.window_ms) {
    evict_oldest_event(eng, false);
  }
  while (!eng.window.empty() && eng.window.size() >= eng.max_events) evict_oldest_event(eng, true);
}

// D: the images of the known ancestors, nearest first.
std::vector<std::string_view> lineage(const BehaviorEngine& eng, const BehaviorEvent& e) {
  // The views point into the event and the actor table, so neither may change while the result is
  // in use.
  std::vector<std::string_view> out;
  if (!e.parent_image.empty()) out.push_back(e.parent_image);
  std::uint32_t id = e.ppid;
  for (int i = 0; i < kLineageLookups && id != 0; ++i) {
    const auto it = eng.actors.find(id);
    if (it == eng.actors.end()) break;
    out.push_back(it->second.image);
    if (!it->second.parent_image.empty()) out.push_back(it->second.parent_image);
    if (it->second.ppid == 0 || it->second.ppid == id) break;
    id = it->second.ppid;
  }
  return out;
}

// E: the topmost known ancestor, at most eight steps up.
std::uint32_t resolve_actor(const BehaviorEngine& eng, std::uint32_t pid) {
  // Processes of one tree share their tallies through this id. If 300 has parent 200, 200 has
  // parent 100, and the parent of 100 is not in the table, all three resolve to 100.
  std::uint32_t id = pid;
  for (int i = 0; i < kActorClimbs; ++i) {
    const auto it = eng.actors.find(id);
    if (it == eng.actors.end()) break;
    const std::uint32_t parent = it->second.ppid;
    if (parent == 0 || parent == id || !eng.actors.contains(parent)) break;
    id = parent;
  }
  return id;
}

// True exempts the event from this one rule. A Parent rule judges the parent image, then the
// nearest known ancestor, and falls back to the acting image when neither is known.
bool allow_listed(const BehaviorEngine& eng, const CompiledRule& rule, const BehaviorEvent& e,
                  const std::vector<std::string_view>& ancestors) {
  std::string_view subject = e.image;
  if (rule.subject == Subject::Parent) {
    if (!e.parent_image.empty()) {
      subject = e.parent_image;
    } else if (!ancestors.empty()) {
      subject = ancestors.front();
    }
  }
  switch (rule.allowlist_mode) {
    case AllowlistMode::None: return false;
    case AllowlistMode::OsOnly: return path_in_list(subject, eng.allow.protected_path_prefixes);
    case AllowlistMode::Vendor: {
      if (path_in_list(subject, eng.allow.protected_path_prefixes)) return true;
      // A name alone never exempts: a vendor image counts only when the
      // acting image is signed, and the signature speaks for the actor only.
      if (rule.subject != Subject::Actor || !e.is_signed) return false;
      const std::string stem = image_stem(subject);
      return holds(eng.allow.vendor_images, stem) || holds(eng.allow.vendor_signed_images, stem);
    }
  }
  return false;
}

// The allow-list is asked first, then every filter that is set must pass. A filter that is not set
// passes, so a rule with no filters matches every event that is not exempt.
bool rule_matches(const BehaviorEngine& eng, const CompiledRule& rule, const BehaviorEvent& e, const EventTexts& t,
                  const std::vector<std::string_view>& ancestors) {
  if (allow_listed(eng, rule, e, ancestors)) return false;
  if (!rule.kinds.empty() && !holds(rule.kinds, t.kind)) return false;
  // An unset value accepts both cases; false would demand an event that stays within its own
  // process.
  if (rule.cross_process && *rule.cross_process != t.cross_process) return false;
  if (!rule.ancestor_image_any.empty()) {
    const bool any = std::any_of(ancestors.begin(), ancestors.end(),
                                 [&](std::string_view a) { return basename_in_list(a, rule.ancestor_image_any); });
    if (!any) return false;
  }
  if (!rule.actor_image_any.empty() && !holds(rule.actor_image_any, t.actor_stem)) return false;
  if (!rule.cmdline_contains_any.empty() && !contains_any(t.cmdline, rule.cmdline_contains_any)) return false;
  if (!rule.cmdline_contains_all.empty() && !contains_all(t.cmdline, rule.cmdline_contains_all)) return false;
  if (!rule.cmdline_flag_any.empty() && !cmdline_has_flag(t.cmdline, rule.cmdline_flag_any)) return false;
  if (!rule.path_contains_any.empty() && !contains_any(t.path_text, rule.path_contains_any)) return false;
  if (!rule.extension_any.empty() && !holds(rule.extension_any, t.extension)) return false;
  if (rule.entropy_gte) {
    // A NaN entropy fails the comparison.
    if (!e.entropy || !(*e.entropy >= *rule.entropy_gte)) return false;
  }
  if (!rule.target_image_any.empty() && !holds(rule.target_image_any, t.target_stem)) return false;
  // The access text must equal an entry as a whole; it is not searched for parts.
  if (!rule.access_any.empty() && !holds(rule.access_any, t.access)) return false;
  return true;
}

// Picks which of several firing rules supplies the alert. A 90-point rule with high confidence,
// high severity and KillQuarantine ranks 90 + 10 + 5 = 105; a 40-point medium rule stays at 40.
// The extra points affect this choice only, not the reported score.
std::uint32_t rank_key(const CompiledRule& r) {
  std::uint32_t key = r.points;
  if (r.confidence == Level::High) key = add_sat(key, 10u);
  if (r.severity == Level::High && r.response == Response::KillQuarantine) key = add_sat(key, 5u);
  return key;
}

bool os_critical_kill(const BehaviorEngine& eng, const BehaviorEvent& e) {
  // Process ids up to 4 on Windows and up to 1 elsewhere are refused whatever their image, and so
  // is an unknown pid, which is 0.
  const std::uint32_t floor = e.platform == kPlatformWindows ? 4 : 1;
  if (e.pid <= floor) return true;
  if (!path_in_list(e.image, eng.allow.protected_path_prefixes)) return false;
  const std::string stem = image_stem(e.image);
  // Below a protected prefix a kill is refused by default; the exceptions are script hosts and
  // shells, and a critical name overrides an exception.
  return holds(eng.allow.critical_basenames, stem) || !holds(eng.allow.protected_kill_exceptions, stem);
}

// High severity alerts only together with high confidence, medium severity alerts at any
// confidence unless medium alerts are switched off, and everything else gives nothing. The score
// is reported but does not affect this choice.
std::optional<BehaviorAlert> decide(const BehaviorEngine& eng, const CompiledRule& rule, const BehaviorEvent& e,
                                    std::uint32_t score, std::uint32_t actor) {
  BehaviorAlert a;
  if (rule.severity == Level::High && rule.confidence == Level::High) {
    // With kill responses disabled the alert is still made, but without targets, so respond stays
    // false.
    if (rule.response == Response::KillQuarantine && eng.kill_responses_enabled) {
      if (os_critical_kill(eng, e)) {
        a.notes.emplace_back(kNoteKillRefused);
      } else {
        // The target is the process that acted, not the top ancestor under which the hits are
        // counted.
        a.kill_target = e.pid;
      }
      // Decided apart from the kill: PowerShell in system32 may be stopped while its file stays in
      // place. An empty image leaves no file to move.
      if (e.image.empty() || path_in_list(e.image, eng.allow.protected_path_prefixes)) {
        a.notes.emplace_back(kNoteQuarantineRefused);
      } else {
        a.quarantine_path = e.image;
      }
    }
  } else if (rule.severity == Level::Medium) {
    if (!eng.medium_alerts_enabled) return std::nullopt;
  } else {
    return std::nullopt;
  }
  a.rule_id = rule.id;
  a.technique = rule.technique;
  a.severity = std::string(level_word(rule.severity));
  a.confidence = std::string(level_word(rule.confidence));
  a.explanation = rule.explanation;
  // actor_pid in this text is the acting process, while the actor field set below is the top
  // ancestor.
  a.message = rule.id + " " + rule.technique + " score=" + std::to_string(score) +
              " actor_pid=" + std::to_string(e.pid) + " actor=" + e.image +
              " target_pid=" + std::to_string(e.target_pid) + " target=" + e.target_image;
  a.score = score;
  a.actor = actor;
  a.respond = a.kill_target.has_value() || a.quarantine_path.has_value();
  return a;
}

// J.3: the first budget that is used up degrades the engine for a cool-down.
void check_budgets(BehaviorEngine& eng) {
  // A degraded engine keeps its first reason, and its cool-down is not extended.
  if (eng.degraded_reason) return;
  std::string_view reason;
  if (eng.parse_errors >= eng.parse_error_budget) {
    reason = kReasonParseErrors;
  } else if (eng.stalls >= eng.stall_count_budget) {
    reason = kReasonStalls;
  } else if (eng.drops >= eng.drop_budget) {
    reason = kReasonDrops;
  } else {
    return;
  }
  eng.degraded_reason = std::string(reason);
  eng.degraded_until = platform::clock().monotonic_now() + kBudgetCooldown;
  eng.budget_trips = bin::sat_add(eng.budget_trips, std::uint64_t{1});
}

// A budget's cool-down has ended: its counts restart and evaluation resumes.
// The environment switch has no cool-down.
void end_cooldown_if_due(BehaviorEngine& eng) {
  // Nothing runs on a timer: the first event after the deadline brings the engine back. The
  // lifetime counters are left alone, so totals survive the restart.
  if (!eng.degraded_reason || eng.disabled_by_environment || !eng.degraded_until) return;
  if (platform::clock().monotonic_now() < *eng.degraded_until) return;
  eng.degraded_reason.reset();
  eng.degraded_until.reset();
  eng.drops = 0;
  eng.parse_errors = 0;
  eng.stalls = 0;
}

}  // namespace

std::size_t KeyedHash::operator()(std::uint64_t value) const {
  std::uint8_t in[8];
  // Writes the value low byte first, so that the hash does not depend on the machine's byte order.
  for (std::size_t i = 0; i < 8; ++i) in[i] = static_cast<std::uint8_t>(value >> (8 * i));
  std::uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, in, sizeof in, key.data());
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < 8; ++i) h |= static_cast<std::uint64_t>(out[i]) << (8 * i);
  return static_cast<std::size_t>(h);
}

// "C:\Windows\System32\LSASS.EXE" gives "lsass". Only one ".exe" is removed; other extensions stay
// part of the stem.
std::string image_stem(std::string_view path) {
  std::string stem = to_lower_ascii(file_basename(path));
  if (stem.ends_with(".exe")) stem.resize(stem.size() - 4);
  return stem;
}

bool path_in_list(std::string_view path, const std::vector<std::string>& list) {
  const std::string p = normalize_rule_path(path);
  for (const std::string& entry : list) {
    // The closing slash keeps "c:/windows/system32/" from matching a sibling such as
    // "c:/windows/system32-old/".
    if (entry.ends_with('/') ? p.starts_with(entry) : p == entry) return true;
  }
  return false;
}

bool basename_in_list(std::string_view path, const std::vector<std::string>& list) {
  return holds(list, image_stem(path));
}

// The command line must already be lower-cased, since flags are compared as they stand. Quotes
// around a token are removed, so "-enc" in quotes still counts.
bool cmdline_has_flag(std::string_view lower_cmdline, const std::vector<std::string>& flags) {
  for (std::string_view raw : split_unicode_white_space(lower_cmdline)) {
    const std::string_view token = trim_ascii(raw, "'\"");
    if (token == "-encoding" || token.starts_with("-encoding=")) continue;
    for (const std::string& flag : flags) {
      if (token == flag) return true;
      if (token.size() > flag.size() && token.starts_with(flag) &&
          (token[flag.size()] == ':' || token[flag.size()] == '=')) {
        return true;
      }
    }
  }
  return false;
}

// Undoes exactly the hits its record added, which keeps each tally equal to the matching records
// still in the window.
void evict_oldest_event(BehaviorEngine& eng, bool count_as_drop) {
  if (eng.window.empty()) return;
  WindowRecord rec = std::move(eng.window.front());
  eng.window.pop_front();
  if (count_as_drop) {
    eng.drops = bin::sat_add(eng.drops, std::uint64_t{1});
    eng.lifetime_drops = bin::sat_add(eng.lifetime_drops, std::uint64_t{1});
  }
  for (std::uint16_t rule : rec.matched) {
    const auto it = eng.tallies.find(tally_key(rec.actor, rule));
    if (it == eng.tallies.end()) continue;
    // Erasing at the last hit keeps the table from filling with zero entries and the count from
    // wrapping below 0.
    if (it->second <= 1) {
      eng.tallies.erase(it);
    } else {
      --it->second;
    }
  }
}

StepOutcome behavior_rules_evaluate(std::optional<BehaviorEngine>& engine, const BehaviorEvent& event) {
  if (!engine) return StepOutcome{};
  return behavior_rules_evaluate(*engine, event);
}

StepOutcome behavior_rules_evaluate(BehaviorEngine& eng, const BehaviorEvent& event) {
  end_cooldown_if_due(eng);
  // While degraded, events touch neither the actor table nor the window. Old records age out with
  // the first events after the engine resumes.
  if (eng.degraded_reason) return StepOutcome{StepOutcome::Kind::NotEvaluated, std::nullopt, eng.drops};
  const auto started = platform::clock().monotonic_now();
  // The ancestor views can point into this copy, so it has to live until matching is done.
  const BehaviorEvent e = event;

  update_actor_table(eng, e);
  slide_window(eng);
  const std::vector<std::string_view> ancestors = lineage(eng, e);
  const std::uint32_t actor = resolve_actor(eng, e.pid);

  const EventTexts texts = event_texts(e);
  // The actor is stored with the record because the top ancestor can change later, and eviction
  // must lower the same tally that was raised here.
  WindowRecord rec{{}, e.ts_ms, actor};
  const std::size_t counted = std::min(eng.rules.size(), kMaxCountedRules);
  for (std::size_t i = 0; i < counted; ++i) {
    if (rule_matches(eng, eng.rules[i], e, texts, ancestors)) rec.matched.push_back(static_cast<std::uint16_t>(i));
  }

  // G and H.1: count the hits; a rule fires when its tally reaches min_hits.
  std::optional<std::size_t> chosen;
  std::uint32_t chosen_key = 0;
  for (std::uint16_t i : rec.matched) {
    std::uint32_t& tally = eng.tallies[tally_key(actor, i)];
    tally = add_sat(tally, 1u);
    const CompiledRule& rule = eng.rules[i];
    // Equality makes a rule fire once as its tally reaches min_hits: with min_hits 10 the tenth
    // hit fires and the eleventh does not. It can fire again after evictions bring the tally below
    // 10 and it climbs back.
    if (tally != rule.min_hits) continue;
    const std::uint32_t key = rank_key(rule);
    // Matches are in pack order and the comparison is strict, so a tie keeps the earlier rule.
    if (!chosen || key > chosen_key) {
      chosen = i;
      chosen_key = key;
    }
  }
  eng.window.push_back(std::move(rec));

  std::optional<BehaviorAlert> alert;
  if (chosen) {
    std::uint32_t score = 0;
    for (std::size_t i = 0; i < counted; ++i) {
      // Sums every rule that currently stands at or above its min_hits for this actor, not just
      // those this event matched: a 90-point and a 40-point rule give 130. The lookup does not
      // insert, so unmatched rules gain no entries.
      const auto it = eng.tallies.find(tally_key(actor, static_cast<std::uint16_t>(i)));
      if (it != eng.tallies.end() && it->second >= eng.rules[i].min_hits) score = add_sat(score, eng.rules[i].points);
    }
    alert = decide(eng, eng.rules[*chosen], e, score, actor);
  }

  if (platform::clock().monotonic_now() - started > eng.stall_budget) {
    eng.stalls = add_sat(eng.stalls, 1u);
    eng.lifetime_stalls = bin::sat_add(eng.lifetime_stalls, std::uint64_t{1});
  }
  // Comes last, so the event that uses up a budget still gets its own result; the next one is not
  // evaluated until the cool-down ends.
  check_budgets(eng);

  StepOutcome out;
  out.drops = eng.drops;
  if (alert) {
    out.kind = StepOutcome::Kind::Alert;
    out.alert = std::move(alert);
  } else {
    out.kind = StepOutcome::Kind::NoAlert;
  }
  return out;
}

EngineStatus engine_status_snapshot(const BehaviorEngine& eng) {
  EngineStatus s;
  s.degraded_reason = eng.degraded_reason;
  s.window_length = eng.window.size();
  s.drops = eng.drops;
  s.parse_errors = eng.parse_errors;
  s.stalls = eng.stalls;
  s.generation = eng.generation;
  s.healthy = !eng.degraded_reason.has_value();
  s.lifetime_drops = eng.lifetime_drops;
  s.lifetime_parse_errors = eng.lifetime_parse_errors;
  s.lifetime_stalls = eng.lifetime_stalls;
  s.budget_trips = eng.budget_trips;
  return s;
}

bool behavior_engine_healthy(const BehaviorEngine& eng) { return engine_status_snapshot(eng).healthy; }

// No engine, as after a failed pack load, reads as 0 drops.
std::uint64_t behavior_engine_drops(const std::optional<BehaviorEngine>& engine) {
  return engine ? engine_status_snapshot(*engine).drops : 0;
}

}  // namespace velk::behavior

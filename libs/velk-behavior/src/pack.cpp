// The pack reader: the document is read by the record codec (unknown and
// repeated keys refused, integers checked against their types), then checked
// and compiled rule by rule.
#include "velk/behavior/pack.h"

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "pack_doc.h"
#include "support/env.h"
#include "support/random.h"
#include "velk/base/json/codec.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/clock.h"

namespace velk::behavior {
namespace {

using detail::PackDoc;
using detail::RuleDoc;
using detail::StringList;

// One hour in milliseconds; the limit itself is accepted.
constexpr std::uint64_t kMaxWindowMs = 3'600'000;
constexpr std::uint64_t kMaxTableSize = 65'536;
constexpr std::size_t kMaxRuleIdBytes = 64;

// Puts the common prefix before the message, so callers pass only the detail.
Err<std::string> rejected(std::string_view message) {
  std::string out(kRulesRejected);
  out.append(message);
  return err(std::move(out));
}

// An unset list and an empty one give the same empty result, so "extension_any": [] sets no
// filter.
std::vector<std::string> lowered(const StringList& list) {
  std::vector<std::string> out;
  if (!list) return out;
  out.reserve(list->size());
  for (const std::string& s : *list) out.push_back(to_lower_ascii(s));
  return out;
}

std::vector<std::string> lowered(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& s : list) out.push_back(to_lower_ascii(s));
  return out;
}

// Called once for each table, so the two tables of an engine do not share one draw.
KeyedHash random_hash() {
  KeyedHash h;
  if (auto bytes = random_array<16>()) {
    h.key = *bytes;
  } else {
    // The random source failed: the table still works, only its keys are
    // guessable. Mix in the monotonic clock so they differ between runs.
    const auto ticks = static_cast<std::uint64_t>(platform::clock().monotonic_now().time_since_epoch().count());
    // Spreads the ticks low byte first: ticks 0x0102 give key[0] = 0x02 and key[1] = 0x01. The
    // second half takes the bytes of a product that wraps modulo 2^64, which is well defined for
    // unsigned values.
    for (std::size_t i = 0; i < 8; ++i) {
      h.key[i] = static_cast<std::uint8_t>(ticks >> (8 * i));
      h.key[i + 8] = static_cast<std::uint8_t>((ticks * 0x9E3779B97F4A7C15ull) >> (8 * i));
    }
  }
  return h;
}

// A rule sets no filter at all.
bool matches_everything(const CompiledRule& r) {
  // The two optionals are tested for presence, not value: cross_process set to false, or
  // entropy_gte set to 0.0, still counts as a filter.
  return r.kinds.empty() && !r.cross_process && !r.entropy_gte && r.ancestor_image_any.empty() &&
         r.actor_image_any.empty() && r.cmdline_contains_any.empty() && r.cmdline_contains_all.empty() &&
         r.cmdline_flag_any.empty() && r.path_contains_any.empty() && r.extension_any.empty() &&
         r.target_image_any.empty() && r.access_any.empty();
}

// Checks and compiles one rule, taking its strings over from doc. seen_ids is shared by all rules
// of a pack and must start empty for each pack.
Result<CompiledRule> compile_rule(RuleDoc&& doc, std::set<std::string>& seen_ids) {
  // The insert comes last, so only ids of valid length are stored; it fails on a duplicate. Ids
  // are compared with case: "A1" and "a1" may both appear. 64 bytes pass, 65 do not.
  if (doc.id.empty() || doc.id.size() > kMaxRuleIdBytes || !seen_ids.insert(doc.id).second) {
    return rejected("bad rule id " + doc.id);
  }
  if (doc.explanation.empty() || doc.min_hits == 0 || doc.points == 0 || doc.points > 100) {
    return rejected(doc.id + " has an empty explanation or a bad score");
  }
  std::vector<std::string> kinds = doc.when.kinds.value_or(std::vector<std::string>{});
  // "kind" and "kinds" add up: kind "file_write" with kinds ["file_rename"] gives a rule with
  // both.
  if (doc.when.kind) kinds.push_back(*doc.when.kind);
  for (const std::string& word : kinds) {
    // The lookup is exact, so "File_Write" is refused here, before the words are lowered.
    if (!kind_from_word(word)) return rejected(doc.id + " has unknown kind " + word);
  }

  CompiledRule r;
  r.kinds = lowered(kinds);
  r.cross_process = doc.when.cross_process;
  r.ancestor_image_any = lowered(doc.when.ancestor_image_any);
  r.actor_image_any = lowered(doc.when.actor_image_any);
  r.cmdline_contains_any = lowered(doc.when.cmdline_contains_any);
  r.cmdline_contains_all = lowered(doc.when.cmdline_contains_all);
  r.cmdline_flag_any = lowered(doc.when.cmdline_flag_any);
  if (doc.when.path_contains_any) {
    // Path fragments also have their backslashes turned into slashes, which lowered() would leave
    // alone.
    for (const std::string& s : *doc.when.path_contains_any) r.path_contains_any.push_back(normalize_rule_path(s));
  }
  r.extension_any = lowered(doc.when.extension_any);
  r.entropy_gte = doc.when.entropy_gte;
  r.target_image_any = lowered(doc.when.target_image_any);
  r.access_any = lowered(doc.when.access_any);

  // Tested on the compiled rule, where empty lists and unset ones already look the same.
  if (matches_everything(r)) return rejected(doc.id + " matches everything");
  // NaN compares false with both bounds, so it needs the isfinite test. Both 0.0 and 8.0 are
  // allowed.
  if (r.entropy_gte && (!std::isfinite(*r.entropy_gte) || *r.entropy_gte < 0.0 || *r.entropy_gte > 8.0)) {
    return rejected(doc.id + " entropy_gte out of range");
  }

  // The strings are moved only after the last check, because the messages above still need doc.id.
  r.id = std::move(doc.id);
  r.explanation = std::move(doc.explanation);
  r.technique = std::move(doc.technique);
  r.min_hits = doc.min_hits;
  r.points = doc.points;
  r.response = doc.response;
  r.subject = doc.subject;
  r.severity = doc.severity;
  r.confidence = doc.confidence;
  r.allowlist_mode = doc.allowlist_mode;
  return r;
}

}  // namespace

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Low: return "low";
    case Level::Medium: return "medium";
    case Level::High: return "high";
  }
  // Reached only by a value outside the three enumerators.
  return "low";
}

// "C:\Temp\A" becomes "c:/temp/a". Repeated separators are kept, one slash for each.
std::string normalize_rule_path(std::string_view text) {
  std::string out = to_lower_ascii(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// All or nothing: the first failed check ends the load with an error, and no partly filled engine
// gets out.
Result<BehaviorEngine> behavior_pack_load(std::string_view text) {
  auto doc = json::decode_text<PackDoc>(text);
  // Only the codec's message is cut to the limit; the prefix is added afterwards and comes on top
  // of it.
  if (!doc) return rejected(cut_at_char_boundary(doc.error(), kReaderMessageMaxBytes));

  if (doc->rules.empty()) return rejected("pack has no rules");
  if (doc->window_ms == 0 || doc->window_ms > kMaxWindowMs) return rejected("window_ms out of range");
  if (doc->max_events == 0 || doc->max_events > kMaxTableSize) return rejected("max_events out of range");
  if (doc->max_nodes == 0 || doc->max_nodes > kMaxTableSize) return rejected("max_nodes out of range");

  BehaviorEngine engine;
  std::set<std::string> seen_ids;
  engine.rules.reserve(doc->rules.size());
  for (RuleDoc& rule : doc->rules) {
    auto compiled = compile_rule(std::move(rule), seen_ids);
    // Passed on as it is, since compile_rule has already added the prefix.
    if (!compiled) return err(std::move(compiled).error());
    engine.rules.push_back(std::move(*compiled));
  }

  engine.allow.protected_path_prefixes = lowered(doc->allowlist.protected_path_prefixes);
  engine.allow.critical_basenames = lowered(doc->allowlist.critical_basenames);
  engine.allow.protected_kill_exceptions = lowered(doc->allowlist.protected_kill_exceptions);
  engine.allow.vendor_images = lowered(doc->allowlist.vendor_images);
  engine.allow.vendor_signed_images = lowered(doc->allowlist.vendor_signed_images);

  // Only the exact value "1" switches the engine off, for good.
  if (env_value("VELK_BEHAVIOR_DISABLE") == std::optional<std::string>("1")) {
    // The load still succeeds with every rule in place; the engine only carries the flag and the
    // reason.
    engine.disabled_by_environment = true;
    engine.degraded_reason = std::string(kReasonDisabled);
  }

  engine.generation = doc->generation;
  engine.window_ms = doc->window_ms;
  engine.max_events = doc->max_events;
  engine.max_nodes = doc->max_nodes;
  engine.alert_score = doc->alert_score;
  engine.high_score = doc->high_score;
  // Both tables are replaced while still empty, so each gets its randomly keyed hash before it
  // holds an entry.
  engine.actors = decltype(engine.actors)(0, random_hash());
  engine.tallies = decltype(engine.tallies)(0, random_hash());
  return engine;
}

BehaviorEngineCell default_behavior_pack() {
  BehaviorEngineCell cell;
  // If the built-in pack does not load, the error is dropped and the cell keeps its default state.
  if (auto engine = behavior_pack_load(builtin_behavior_pack())) cell.engine = std::move(*engine);
  return cell;
}

BehaviorEngineGuard lock_behavior_engine_cell() {
  static std::mutex mu;
  // Built once, by the first caller, and shared by the whole process. The environment switch is
  // read during that load, so changing the variable later does not alter this engine.
  static BehaviorEngineCell cell = default_behavior_pack();
  return BehaviorEngineGuard(mu, cell);
}

}  // namespace velk::behavior

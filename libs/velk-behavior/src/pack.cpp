// The pack reader: the document is read by the record codec (unknown and
// repeated keys refused, integers checked against their types), then checked
// and compiled rule by rule.
#include "velk/behavior/pack.h"

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/random.h"
#include "velk/base/json/codec.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/clock.h"

namespace velk::behavior {
namespace {

using StringList = std::optional<std::vector<std::string>>;

struct WhenDoc {
  std::optional<std::string> kind;
  StringList kinds;
  std::optional<bool> cross_process;
  StringList ancestor_image_any;
  StringList actor_image_any;
  StringList cmdline_contains_any;
  StringList cmdline_contains_all;
  StringList cmdline_flag_any;
  StringList path_contains_any;
  StringList extension_any;
  std::optional<double> entropy_gte;
  StringList target_image_any;
  StringList access_any;
};

struct RuleDoc {
  std::string id;
  std::string explanation;
  Level severity = Level::Low;
  Level confidence = Level::Low;
  Response response = Response::Alert;
  std::string technique;
  AllowlistMode allowlist_mode = AllowlistMode::None;
  Subject subject = Subject::Actor;
  std::uint32_t min_hits = 0;
  std::uint32_t points = 0;
  WhenDoc when;
};

struct AllowDoc {
  std::vector<std::string> protected_path_prefixes;
  std::vector<std::string> critical_basenames;
  std::vector<std::string> protected_kill_exceptions;
  std::vector<std::string> vendor_images;
  std::vector<std::string> vendor_signed_images;
};

struct PackDoc {
  std::uint64_t generation = 0;
  std::uint64_t window_ms = 0;
  std::uint64_t max_events = 0;
  std::uint64_t max_nodes = 0;
  std::uint32_t alert_score = 0;
  std::uint32_t high_score = 0;
  AllowDoc allowlist;
  std::vector<RuleDoc> rules;
};

}  // namespace
}  // namespace velk::behavior

namespace velk::json {
using namespace velk::behavior;

template <>
struct EnumWords<Level> {
  static constexpr std::string_view name = "Level";
  static constexpr std::array words = {std::pair{Level::Low, std::string_view{"low"}},
                                       std::pair{Level::Medium, std::string_view{"medium"}},
                                       std::pair{Level::High, std::string_view{"high"}}};
};
template <>
struct EnumWords<Response> {
  static constexpr std::string_view name = "Response";
  static constexpr std::array words = {std::pair{Response::Alert, std::string_view{"alert"}},
                                       std::pair{Response::KillQuarantine, std::string_view{"kill_quarantine"}}};
};
template <>
struct EnumWords<AllowlistMode> {
  static constexpr std::string_view name = "AllowlistMode";
  static constexpr std::array words = {std::pair{AllowlistMode::None, std::string_view{"none"}},
                                       std::pair{AllowlistMode::OsOnly, std::string_view{"os_only"}},
                                       std::pair{AllowlistMode::Vendor, std::string_view{"vendor"}}};
};
template <>
struct EnumWords<Subject> {
  static constexpr std::string_view name = "Subject";
  static constexpr std::array words = {std::pair{Subject::Actor, std::string_view{"actor"}},
                                       std::pair{Subject::Parent, std::string_view{"parent"}}};
};

template <>
struct RecordShape<WhenDoc> {
  static constexpr std::string_view name = "WhenDoc";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      optional_field("kind", &WhenDoc::kind),
      optional_field("kinds", &WhenDoc::kinds),
      optional_field("cross_process", &WhenDoc::cross_process),
      optional_field("ancestor_image_any", &WhenDoc::ancestor_image_any),
      optional_field("actor_image_any", &WhenDoc::actor_image_any),
      optional_field("cmdline_contains_any", &WhenDoc::cmdline_contains_any),
      optional_field("cmdline_contains_all", &WhenDoc::cmdline_contains_all),
      optional_field("cmdline_flag_any", &WhenDoc::cmdline_flag_any),
      optional_field("path_contains_any", &WhenDoc::path_contains_any),
      optional_field("extension_any", &WhenDoc::extension_any),
      optional_field("entropy_gte", &WhenDoc::entropy_gte),
      optional_field("target_image_any", &WhenDoc::target_image_any),
      optional_field("access_any", &WhenDoc::access_any)};
};
template <>
struct RecordShape<RuleDoc> {
  static constexpr std::string_view name = "RuleDoc";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field("id", &RuleDoc::id),
      field("explanation", &RuleDoc::explanation),
      field("severity", &RuleDoc::severity),
      field("confidence", &RuleDoc::confidence),
      field("response", &RuleDoc::response),
      field("technique", &RuleDoc::technique),
      field("allowlist_mode", &RuleDoc::allowlist_mode),
      default_field("subject", &RuleDoc::subject),
      field("min_hits", &RuleDoc::min_hits),
      field("points", &RuleDoc::points),
      field("when", &RuleDoc::when)};
};
template <>
struct RecordShape<AllowDoc> {
  static constexpr std::string_view name = "AllowDoc";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field("protected_path_prefixes", &AllowDoc::protected_path_prefixes),
      field("critical_basenames", &AllowDoc::critical_basenames),
      field("protected_kill_exceptions", &AllowDoc::protected_kill_exceptions),
      field("vendor_images", &AllowDoc::vendor_images),
      field("vendor_signed_images", &AllowDoc::vendor_signed_images)};
};
template <>
struct RecordShape<PackDoc> {
  static constexpr std::string_view name = "PackDoc";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{
      field("generation", &PackDoc::generation), field("window_ms", &PackDoc::window_ms),
      field("max_events", &PackDoc::max_events), field("max_nodes", &PackDoc::max_nodes),
      field("alert_score", &PackDoc::alert_score), field("high_score", &PackDoc::high_score),
      field("allowlist", &PackDoc::allowlist),   field("rules", &PackDoc::rules)};
};

}  // namespace velk::json

namespace velk::behavior {
namespace {

constexpr std::uint64_t kMaxWindowMs = 3'600'000;
constexpr std::uint64_t kMaxTableSize = 65'536;
constexpr std::size_t kMaxRuleIdBytes = 64;

Err<std::string> rejected(std::string_view message) {
  std::string out(kRulesRejected);
  out.append(message);
  return err(std::move(out));
}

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

KeyedHash random_hash() {
  KeyedHash h;
  if (auto bytes = random_array<16>()) {
    h.key = *bytes;
  } else {
    // The random source failed: the table still works, only its keys are
    // guessable. Mix in the monotonic clock so they differ between runs.
    const auto ticks = static_cast<std::uint64_t>(platform::clock().monotonic_now().time_since_epoch().count());
    for (std::size_t i = 0; i < 8; ++i) {
      h.key[i] = static_cast<std::uint8_t>(ticks >> (8 * i));
      h.key[i + 8] = static_cast<std::uint8_t>((ticks * 0x9E3779B97F4A7C15ull) >> (8 * i));
    }
  }
  return h;
}

// A rule sets no filter at all.
bool matches_everything(const CompiledRule& r) {
  return r.kinds.empty() && !r.cross_process && !r.entropy_gte && r.ancestor_image_any.empty() &&
         r.actor_image_any.empty() && r.cmdline_contains_any.empty() && r.cmdline_contains_all.empty() &&
         r.cmdline_flag_any.empty() && r.path_contains_any.empty() && r.extension_any.empty() &&
         r.target_image_any.empty() && r.access_any.empty();
}

Result<CompiledRule> compile_rule(RuleDoc&& doc, std::set<std::string>& seen_ids) {
  if (doc.id.empty() || doc.id.size() > kMaxRuleIdBytes || !seen_ids.insert(doc.id).second) {
    return rejected("bad rule id " + doc.id);
  }
  if (doc.explanation.empty() || doc.min_hits == 0 || doc.points == 0 || doc.points > 100) {
    return rejected(doc.id + " has an empty explanation or a bad score");
  }
  std::vector<std::string> kinds = doc.when.kinds.value_or(std::vector<std::string>{});
  if (doc.when.kind) kinds.push_back(*doc.when.kind);
  for (const std::string& word : kinds) {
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
    for (const std::string& s : *doc.when.path_contains_any) r.path_contains_any.push_back(normalize_rule_path(s));
  }
  r.extension_any = lowered(doc.when.extension_any);
  r.entropy_gte = doc.when.entropy_gte;
  r.target_image_any = lowered(doc.when.target_image_any);
  r.access_any = lowered(doc.when.access_any);

  if (matches_everything(r)) return rejected(doc.id + " matches everything");
  if (r.entropy_gte && (!std::isfinite(*r.entropy_gte) || *r.entropy_gte < 0.0 || *r.entropy_gte > 8.0)) {
    return rejected(doc.id + " entropy_gte out of range");
  }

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
  return "low";
}

std::string normalize_rule_path(std::string_view text) {
  std::string out = to_lower_ascii(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

Result<BehaviorEngine> behavior_pack_load(std::string_view text) {
  auto doc = json::decode_text<PackDoc>(text);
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
    engine.disabled_by_environment = true;
    engine.degraded_reason = std::string(kReasonDisabled);
  }

  engine.generation = doc->generation;
  engine.window_ms = doc->window_ms;
  engine.max_events = doc->max_events;
  engine.max_nodes = doc->max_nodes;
  engine.alert_score = doc->alert_score;
  engine.high_score = doc->high_score;
  engine.actors = decltype(engine.actors)(0, random_hash());
  engine.tallies = decltype(engine.tallies)(0, random_hash());
  return engine;
}

BehaviorEngineCell default_behavior_pack() {
  BehaviorEngineCell cell;
  if (auto engine = behavior_pack_load(builtin_behavior_pack())) cell.engine = std::move(*engine);
  return cell;
}

BehaviorEngineGuard lock_behavior_engine_cell() {
  static std::mutex mu;
  static BehaviorEngineCell cell = default_behavior_pack();
  return BehaviorEngineGuard(mu, cell);
}

}  // namespace velk::behavior

// The pack document as the record codec reads and writes it: the reader
// (pack.cpp) decodes a pack into these records before checking and compiling
// it, and the built-in pack (builtin_pack.cpp) is written from them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/behavior/rules.h"

namespace velk::behavior::detail {

using StringList = std::optional<std::vector<std::string>>;

// Every filter starts unset, so a rule written in code names only the ones it
// sets.
struct WhenDoc {
  // May be set together with kinds; compile_rule joins the two into one list.
  std::optional<std::string> kind{};
  StringList kinds{};
  // Has three states: unset means no filter, while both true and false count as one.
  std::optional<bool> cross_process{};
  StringList ancestor_image_any{};
  StringList actor_image_any{};
  StringList cmdline_contains_any{};
  StringList cmdline_contains_all{};
  StringList cmdline_flag_any{};
  StringList path_contains_any{};
  StringList extension_any{};
  // When set, must be finite and from 0.0 to 8.0 inclusive, or the pack is refused.
  std::optional<double> entropy_gte{};
  StringList target_image_any{};
  StringList access_any{};
};

// The initialisers serve rules written in code. An empty id or explanation is refused when the
// pack is loaded, while an empty technique passes.
struct RuleDoc {
  std::string id;
  std::string explanation;
  Level severity = Level::Low;
  Level confidence = Level::Low;
  Response response = Response::Alert;
  std::string technique;
  AllowlistMode allowlist_mode = AllowlistMode::None;
  Subject subject = Subject::Actor;
  // Zero is refused for min_hits and for points, so a rule that leaves either at its initial value
  // cannot be loaded. Points may go up to 100.
  std::uint32_t min_hits = 0;
  std::uint32_t points = 0;
  // At least one filter must be set in here, or compile_rule refuses the rule as matching
  // everything.
  WhenDoc when;
};

// Plain vectors, not StringList: there is no unset state, and an empty list is accepted. The
// reader lowers the case of every entry, so packs may use either.
struct AllowDoc {
  std::vector<std::string> protected_path_prefixes;
  std::vector<std::string> critical_basenames;
  std::vector<std::string> protected_kill_exceptions;
  std::vector<std::string> vendor_images;
  std::vector<std::string> vendor_signed_images;
};

// A default-made document does not load: it has no rules, and its window and table limits are
// zero. The reader accepts a window_ms of 1 to 3,600,000 and a max_events and max_nodes of 1 to
// 65,536 each; generation and the two scores are copied over unchanged.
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

}  // namespace velk::behavior::detail

namespace velk::json {
using namespace velk::behavior;
using namespace velk::behavior::detail;

// This specialisation and those below must be visible before decode_text<PackDoc> is instantiated,
// which is why they sit beside the records. level_word in pack.cpp holds the same three words
// separately, so a change here must be made there too.
template <>
struct EnumWords<Level> {
  static constexpr std::string_view name = "Level";
  // The explicit string_view makes each element a pair with a string_view; a bare literal would
  // deduce a const char pointer.
  static constexpr std::array words = {std::pair{Level::Low, std::string_view{"low"}},
                                       std::pair{Level::Medium, std::string_view{"medium"}},
                                       std::pair{Level::High, std::string_view{"high"}}};
};
// A new enumerator needs its own pair here, since this table is what links a value to its word in
// the pack.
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

// Each entry ties a document key to the member that receives it. Many members share the StringList
// type, so two swapped pointers would still compile and send one filter's words to another. A
// member left out of the tuple could be set in code but not read from a pack.
template <>
struct RecordShape<WhenDoc> {
  static constexpr std::string_view name = "WhenDoc";
  // Matters most here: if a misspelt filter key were skipped, the rule would load with one
  // condition fewer and match more than its text says.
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
// subject is the one entry made with default_field; its value in RuleDoc is Subject::Actor. when
// leads on to the WhenDoc shape above.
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
// All five lists have the same type, so the compiler cannot notice a key tied to the wrong member;
// check each pair by eye when editing.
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
// The root of the pack: allowlist and rules lead to the AllowDoc and RuleDoc shapes, so one decode
// call fills the whole tree. Value ranges are not expressed here; behavior_pack_load checks them
// after decoding.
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

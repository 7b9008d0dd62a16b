// The compiled form of a behaviour rule pack: the rules the engine tries on
// every event and the five allow-lists that protect system and vendor
// programs. The pack reader (pack.h) builds them; every list entry is stored
// lower-cased so that the engine compares lower-cased event text directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/behavior/event.h"

namespace velk::behavior {

enum class Level : std::uint8_t { Low, Medium, High };
enum class Response : std::uint8_t { Alert, KillQuarantine };
enum class AllowlistMode : std::uint8_t { None, OsOnly, Vendor };
enum class Subject : std::uint8_t { Actor, Parent };

std::string_view level_word(Level level);

struct AllowLists {
  std::vector<std::string> protected_path_prefixes;
  std::vector<std::string> critical_basenames;
  std::vector<std::string> protected_kill_exceptions;
  std::vector<std::string> vendor_images;
  std::vector<std::string> vendor_signed_images;
};

// One rule after loading. An empty list is a filter that is not set.
struct CompiledRule {
  std::vector<std::string> kinds;  // accepted kind words, empty = every kind
  std::optional<bool> cross_process;
  std::vector<std::string> ancestor_image_any;
  std::vector<std::string> actor_image_any;
  std::vector<std::string> cmdline_contains_any;
  std::vector<std::string> cmdline_contains_all;
  std::vector<std::string> cmdline_flag_any;
  std::vector<std::string> path_contains_any;
  std::vector<std::string> extension_any;
  std::optional<double> entropy_gte;
  std::vector<std::string> target_image_any;
  std::vector<std::string> access_any;

  std::string id;
  std::string explanation;
  std::string technique;
  std::uint32_t min_hits = 1;
  std::uint32_t points = 1;
  Response response = Response::Alert;
  Subject subject = Subject::Actor;
  Level severity = Level::Low;
  Level confidence = Level::Low;
  AllowlistMode allowlist_mode = AllowlistMode::None;
};

// ASCII lower case with every "\" turned into "/".
std::string normalize_rule_path(std::string_view text);

}  // namespace velk::behavior

// The log page's one-click searches and the excerpt of one crash report
// chosen from the crash-report folders (a minidump is named, never parsed).
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"

namespace velk::maintenance {

struct LogPreset {
  std::string label;
  std::string predicate;
  bool operator==(const LogPreset&) const = default;
};

struct PanicExcerpt {
  std::string name;
  std::string path;
  std::string excerpt;
  bool operator==(const PanicExcerpt&) const = default;
};

inline constexpr std::string_view kOutsideCrashFolders =
    "Refused \xE2\x80\x94 path is outside allowed crash-report locations.";

// The five presets, in the page's order.
std::vector<LogPreset> log_presets();

// Whether `path` (as Windows or native text) lies under a crash-report
// folder by its words: lower-cased with "/" read as "\", it holds "\wer\",
// "\crashdumps\" or "\windows error reporting\", holds no "..", and is no
// UNC or device path (it does not begin with "\\").
bool in_crash_report_words(std::string_view path);

// The first 60 lines of the report at `path`, or the statement why not.
PanicExcerpt logs_panic_excerpt(std::string_view path);

// The first 60 lines of `text` (split at line feeds, a carriage return
// before one dropped), joined with line feeds.
std::string first_lines(std::string_view text);

}  // namespace velk::maintenance

template <>
struct velk::json::RecordShape<velk::maintenance::LogPreset> {
  using T = velk::maintenance::LogPreset;
  static constexpr std::string_view name = "LogPreset";
  static constexpr auto fields = std::tuple{field("label", &T::label), field("predicate", &T::predicate)};
};

template <>
struct velk::json::RecordShape<velk::maintenance::PanicExcerpt> {
  using T = velk::maintenance::PanicExcerpt;
  static constexpr std::string_view name = "PanicExcerpt";
  static constexpr auto fields =
      std::tuple{field("name", &T::name), field("path", &T::path), field("excerpt", &T::excerpt)};
};

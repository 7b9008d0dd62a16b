// Engine file commands of the AV-service front.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "support/json/codec.h"
#include "support/result.h"

namespace velk::commands::av {

// The answer of av_evaluate_file.
struct FileEvaluation {
  std::string path;
  std::string decision;
  std::string reason;
  std::optional<float> score;
  std::vector<std::string> evidence;
  bool mayExecute = false;
  std::string detector;
  std::string engineVersion;
};

// The path guard: the trimmed path, or "path refused by AV path guard: …".
velk::Result<std::string> av_path_guard(std::string_view raw);

velk::Result<FileEvaluation> av_evaluate_file(dispatch::Arg<"path", std::string> path);

}  // namespace velk::commands::av

template <>
struct velk::json::RecordShape<velk::commands::av::FileEvaluation> {
  using T = velk::commands::av::FileEvaluation;
  static constexpr std::string_view name = "FileEvaluation";
  static constexpr auto fields = std::tuple{
      field("path", &T::path),         field("decision", &T::decision),       field("reason", &T::reason),
      nullable_field("score", &T::score), field("evidence", &T::evidence),    field("mayExecute", &T::mayExecute),
      field("detector", &T::detector), field("engineVersion", &T::engineVersion)};
};

namespace velk::dispatch {
void register_av_commands(CommandTable& t);
}  // namespace velk::dispatch

// The evaluation of one file by the AV-service front, as the engine file
// commands answer it: the guarded path, the decision and whether the file
// may run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::scanning {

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

// Guards the path, makes it canonical when it exists and scans it through
// the front: "allow" (may execute), "unknown" (may execute only when the
// core's policy lets unknown files run) or "block" with its score and rules.
velk::Result<FileEvaluation> evaluate_file(std::string_view raw_path);

}  // namespace velk::scanning

template <>
struct velk::json::RecordShape<velk::scanning::FileEvaluation> {
  using T = velk::scanning::FileEvaluation;
  static constexpr std::string_view name = "FileEvaluation";
  static constexpr auto fields = std::tuple{
      field("path", &T::path),         field("decision", &T::decision),       field("reason", &T::reason),
      nullable_field("score", &T::score), field("evidence", &T::evidence),    field("mayExecute", &T::mayExecute),
      field("detector", &T::detector), field("engineVersion", &T::engineVersion)};
};

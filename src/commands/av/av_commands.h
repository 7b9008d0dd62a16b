// Engine file commands of the AV-service front.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/session_log/session_log.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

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

// The answer of av_quarantine_file: the vault record of the stored file.
struct QuarantinedFile {
  std::string id;
  std::string originalPath;
  std::string vaultPath;
  std::string sha256;
  std::uint64_t sizeBytes = 0;
  std::string status;
  std::string detector;
  std::string verdict;
  std::string rule;
};

// The path guard: the trimmed path, or "path refused by AV path guard: …".
velk::Result<std::string> av_path_guard(std::string_view raw);

velk::Result<FileEvaluation> av_evaluate_file(dispatch::Arg<"path", std::string> path);

// Moves a file the engine blocks into the engine vault (blocking task) and
// notes it in the session log.
velk::Result<QuarantinedFile> av_quarantine_file(dispatch::Arg<"path", std::string> path,
                                                 dispatch::State<"state", SessionLog> state);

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

template <>
struct velk::json::RecordShape<velk::commands::av::QuarantinedFile> {
  using T = velk::commands::av::QuarantinedFile;
  static constexpr std::string_view name = "VaultQuarantineRecord";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),         field("originalPath", &T::originalPath), field("vaultPath", &T::vaultPath),
      field("sha256", &T::sha256), field("sizeBytes", &T::sizeBytes),       field("status", &T::status),
      field("detector", &T::detector), field("verdict", &T::verdict),       field("rule", &T::rule)};
};

namespace velk::commands {
void register_av_commands(dispatch::CommandTable& t);
}  // namespace velk::commands

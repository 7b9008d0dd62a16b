// A file put into the engine vault on request, as av_quarantine_file answers
// it, with its note in the session log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "fleet/session_log/session_log.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::quarantine {

// The vault record of the stored file.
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

// quarantine_av_path, and on success one "action" entry in `log`
// ("Quarantined AV path <original> → <id>"). Blocks: run it off the
// command's thread.
velk::Result<QuarantinedFile> quarantine_av_file(std::string_view path, SessionLog& log);

}  // namespace velk::quarantine

template <>
struct velk::json::RecordShape<velk::quarantine::QuarantinedFile> {
  using T = velk::quarantine::QuarantinedFile;
  static constexpr std::string_view name = "VaultQuarantineRecord";
  static constexpr std::string_view type_name = "QuarantinedFile";  // beside the engine vault's record
  static constexpr auto fields = std::tuple{
      field("id", &T::id),         field("originalPath", &T::originalPath), field("vaultPath", &T::vaultPath),
      field("sha256", &T::sha256), field("sizeBytes", &T::sizeBytes),       field("status", &T::status),
      field("detector", &T::detector), field("verdict", &T::verdict),       field("rule", &T::rule)};
};

/*
 * Runs quarantine_av_path and, only when it succeeds, adds the session log entry and returns the
 * record's fields.
 */
#include "quarantine/av_vault/quarantined_file.h"

#include <optional>

#include "quarantine/av_vault/av_vault.h"

namespace velk::quarantine {

velk::Result<QuarantinedFile> quarantine_av_file(std::string_view path, SessionLog& log) {
  auto stored = quarantine_av_path(path);
  if (!stored) return velk::err(stored.error());
  const engine::VaultQuarantineRecord& r = *stored;
  append_session_log_entry(log, "av_service", "action", "Quarantined AV path " + r.originalPath + " \u2192 " + r.id,
                           "av_quarantine_file", "ok", std::nullopt);
  // Filled by position: all members but sizeBytes are strings, so a swapped pair would still
  // compile.
  return QuarantinedFile{r.id,     r.originalPath, r.vaultPath, r.sha256, r.sizeBytes,
                         r.status, r.detector,     r.verdict,   r.rule};
}

}  // namespace velk::quarantine

#include "commands/av/av_commands.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "dispatch/runtime.h"
#include "quarantine/av_vault/av_vault.h"
#include "velk/base/text.h"
#include "scanning/av_service/av_service.h"
#include "vantrel/engine/av_service.h"

namespace velk::commands::av {

velk::Result<std::string> av_path_guard(std::string_view raw) {
  const std::string lossy = utf8_lossy(raw);
  const std::string trimmed(trim_unicode_white_space(lossy));
  if (trimmed.empty()) return velk::err("path refused by AV path guard: empty");
  // Any ".." text (a parent-folder component, or inside a name such as
  // a..b) is refused.
  if (trimmed.find("..") != std::string::npos) return velk::err("path refused by AV path guard: traversal");
  return trimmed;
}

velk::Result<FileEvaluation> av_evaluate_file(dispatch::Arg<"path", std::string> path_arg) {
  auto guarded = av_path_guard(*path_arg);
  if (!guarded) return velk::err(guarded.error());
  std::filesystem::path path(*guarded);
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::status(path, ec))) {
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return velk::err("canonicalize failed: " + ec.message());
    path = std::move(canonical);
  }
  auto scanned = scanning::av_service_scan(path);
  if (!scanned) return velk::err(scanned.error());

  FileEvaluation out;
  out.path = path.string();
  out.detector = std::string(engine::kServiceCoreName);
  out.engineVersion = "velk-av-service";
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, engine::ScanClean>) {
          out.decision = "allow";
          out.reason = "explicit allow under current policy";
        } else if constexpr (std::is_same_v<T, engine::ScanInconclusive>) {
          out.decision = "unknown";
          out.reason = v.message;
        } else {
          out.decision = "block";
          out.reason = v.reason;
          if (std::isfinite(v.score)) out.score = v.score;
          out.evidence = v.rules;
        }
      },
      *scanned);
  if (out.decision == "allow") {
    out.mayExecute = true;
  } else if (out.decision == "unknown") {
    bool may = false;
    if (engine::with_av_service_core(
            [&](engine::ServiceCore& core) { may = core.policyEnforced && core.unknownMayExecute; })) {
      out.mayExecute = may;
    }
  }
  return out;
}

velk::Result<QuarantinedFile> av_quarantine_file(dispatch::Arg<"path", std::string> path,
                                                 dispatch::State<"state", SessionLog> state) {
  auto joined = dispatch::run_blocking([p = std::move(*path)] { return quarantine::quarantine_av_path(p); });
  if (!joined) return velk::err("av_quarantine_file join: " + joined.error());
  if (!joined->ok()) return velk::err(joined->error());
  const engine::VaultQuarantineRecord& r = joined->value();
  append_session_log_entry(*state, "av_service", "action", "Quarantined AV path " + r.originalPath + " \u2192 " + r.id,
                           "av_quarantine_file", "ok", std::nullopt);
  return QuarantinedFile{r.id,     r.originalPath, r.vaultPath, r.sha256, r.sizeBytes,
                         r.status, r.detector,     r.verdict,   r.rule};
}

}  // namespace velk::commands::av

namespace velk::commands {

void register_av_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  t.async("av_evaluate_file", Subsystem::ScanEngine, &av::av_evaluate_file);
  t.async("av_quarantine_file", Subsystem::ScanEngine, &av::av_quarantine_file);
}

}  // namespace velk::commands

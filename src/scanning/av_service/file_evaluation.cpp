/*
 * Turns a raw path text into the answer on one file. av_path_guard cleans or refuses the text,
 * evaluate_file resolves what exists and hands it to av_service_scan, and the scan outcome is then
 * mapped to a decision. The right to run is settled last, since an unknown file needs a second
 * visit to the shared core for its policy.
 */
#include "scanning/av_service/file_evaluation.h"

#include <cmath>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "scanning/av_service/av_service.h"
#include "vantrel/engine/av_service.h"
#include "vantrel/engine/service_core.h"
#include "velk/base/text.h"
#include "velk/base/paths.h"
#include "velk/platform/folder_walk.h"

namespace velk::scanning {

// Decoding comes before trimming, so the later checks work on valid UTF-8. Blank input trims to
// nothing and is refused as empty.
velk::Result<std::string> av_path_guard(std::string_view raw) {
  const std::string lossy = utf8_lossy(raw);
  const std::string trimmed(trim_unicode_white_space(lossy));
  if (trimmed.empty()) return velk::err("path refused by AV path guard: empty");
  // Any ".." text (a parent-folder component, or inside a name such as
  // a..b) is refused.
  if (trimmed.find("..") != std::string::npos) return velk::err("path refused by AV path guard: traversal");
  return trimmed;
}

velk::Result<FileEvaluation> evaluate_file(std::string_view raw_path) {
  auto guarded = av_path_guard(raw_path);
  if (!guarded) return velk::err(guarded.error());
  std::filesystem::path path = utf8_path(*guarded);
  if (platform::exists(path, platform::Links::Followed)) {
    std::filesystem::path canonical;
    if (auto ec = platform::canonical(path, canonical)) return velk::err("canonicalize failed: " + ec.message());
    path = std::move(canonical);
  }
  auto scanned = av_service_scan(path);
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
          // A NaN or infinite score has no JSON number, so the field stays unset while the block
          // decision stands.
          if (std::isfinite(v.score)) out.score = v.score;
          out.evidence = v.rules;
        }
      },
      *scanned);
  if (out.decision == "allow") {
    out.mayExecute = true;
  } else if (out.decision == "unknown") {
    bool may = false;
    // The scan's own use of the core has ended by now. If the lock fails here, mayExecute keeps
    // its false default, as it does for a block.
    if (engine::with_av_service_core(
            [&](engine::ServiceCore& core) { may = core.policyEnforced && core.unknownMayExecute; })) {
      out.mayExecute = may;
    }
  }
  return out;
}

}  // namespace velk::scanning

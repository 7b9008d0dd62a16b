#include "assurance/file_preserve/file_preserve.h"

#include <atomic>

namespace velk::assurance {

namespace fs = std::filesystem;

namespace {
std::atomic<bool> g_cancel{false};
}  // namespace

Status require_preservation_consent(bool consent) {
  if (!consent) return err(std::string(kPreservationConsentRequired));
  return {};
}

std::vector<PreservationCategory> preservation_categories() { return {}; }
bool is_sensitive_folder_name(std::string_view) { return false; }
bool is_sensitive_file_name(std::string_view) { return false; }
bool is_excluded_preservation_path(const fs::path&) { return false; }
void make_source_labels_unique(std::vector<PreservationSource>&) {}
Status make_label_folder(const fs::path&, std::string_view) { return {}; }
void walk_preservation_sources(const fs::path&, std::vector<WalkedFile>&, bool&, std::uint64_t&,
                               std::chrono::steady_clock::time_point, WalkCancel) {}
std::string relative_display_text(std::span<const fs::path>) { return {}; }
Result<fs::path> preservation_target(const fs::path& run_folder, std::string_view, std::span<const fs::path>) {
  return run_folder;
}
std::optional<FileHash> sha256_file(const fs::path&) { return std::nullopt; }
FileOutcome copy_and_verify_file(const PlannedFile&, const fs::path&, const std::function<void()>&) { return {}; }
Status flush_preservation_folders(const fs::path&) { return {}; }
std::string preserve_progress_payload(std::string_view, std::string_view, std::uint32_t, std::uint32_t) {
  return "{}";
}
void emit_preserve_progress(const PreserveProgressSink&, std::string_view, std::string_view, std::uint32_t,
                            std::uint32_t) {}
FilePreservationManifest new_preservation_manifest(PreservationRunFacts) { return {}; }
Result<DeviceCase> record_preservation_result(const DeviceCase& device_case, const FilePreservationManifest&,
                                              std::string_view, std::string_view) {
  return device_case;
}

void request_preserve_cancel() { g_cancel.store(true, std::memory_order_relaxed); }
void clear_preserve_cancel() { g_cancel.store(false, std::memory_order_relaxed); }
bool preserve_cancel_requested() { return g_cancel.load(std::memory_order_relaxed); }

}  // namespace velk::assurance

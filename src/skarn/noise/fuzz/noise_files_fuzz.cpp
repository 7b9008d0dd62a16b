// Fuzz entry for the decoy layer's files: the same bytes as a marker file
// (parse_noise_marker, is_own_noise_row and the clean-up of every row), as
// "noise-status.json" read by the status command (always report-only, never
// enforcing, no per-kind list, and an answer that can be written), and as
// reg.exe's printed answers (the ownership test of a registry decoy and
// the guard of its parent key). Nothing may crash; a marker that parses
// writes back to itself; a row that is refused is never removed; a registry
// decoy is deleted only when the answer proves it ours, and the parent key
// only when the listing names no subkey.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/process_runner/testing/fake_program_runner.h"
#include "skarn/noise/decoy_kinds.h"
#include "skarn/noise/noise_marker.h"
#include "skarn/noise_host/noise_status.h"

namespace fs = std::filesystem;
using namespace velk::skarn::noise;

namespace {

constexpr std::string_view kCanary = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t deletes(const velk::testing::FakeProgramRunner& runner) {
  std::size_t n = 0;
  for (const auto& call : runner.calls()) {
    if (!call.args.empty() && call.args.front() == "delete") ++n;
  }
  return n;
}

// The bytes as a marker file: rows that are refused stay untouched.
void as_marker(std::string_view bytes) {
  velk::Result<NoiseMarker> parsed = parse_noise_marker(bytes);
  if (!parsed) return;
  const std::string written = velk::json::encode(*parsed);
  velk::Result<NoiseMarker> again = parse_noise_marker(written);
  check(again.ok() && velk::json::encode(*again) == written);

  // Nowhere this run can write: no file at any of these places exists.
  const std::vector<fs::path> cache_dirs = {fs::path("/nonexistent-velk-noise-fuzz") / ".lsync-cache"};
  for (const Row& row : parsed->rows) {
    if (is_own_noise_row(row, cache_dirs)) continue;
    velk::testing::FakeProgramRunner runner;
    runner.otherwise(velk::testing::CannedRun::output(std::string(kCanary)));
    velk::ScopedOverride<velk::ProgramRunner> use(runner);
    const bool gone = cleanup_noise_artifacts(row, cache_dirs);
    const NoiseKindTag tag = row.object.kind.tag();
    if (tag == NoiseKindTag::TempFile || tag == NoiseKindTag::SharedMemory) check(!gone);
    check(deletes(runner) == 0);
  }
}

// The bytes as reg.exe's answers: to the value query and to the listing of
// the parent key.
void as_registry_output(std::string_view bytes) {
  Row row;
  row.object.id = "0123456789ab";
  row.object.kind = RegistryKeyDecoy{};
  row.object.canary_token = std::string(kCanary);
  row.locator = std::string(kRegistryParent) + "\\0123456789ab";

  velk::testing::FakeProgramRunner runner;
  runner.otherwise(velk::testing::CannedRun::output(std::string(bytes)));
  velk::ScopedOverride<velk::ProgramRunner> use(runner);
  (void)cleanup_noise_artifacts(row, {});

  // The runner hands the program its output trimmed, as the real one does.
  const auto calls = runner.calls();
  check(!calls.empty());
  if (calls.size() == 1) return;  // nothing printed: nothing left to remove
  velk::Result<velk::ProgramOutput> printed = velk::testing::canned_result(
      velk::testing::CannedRun::output(std::string(bytes)), 30);
  check(printed.ok());
  const bool ours = registry_output_proves_ownership(printed->stdout_text, kCanary);
  bool parent_deleted = false;
  bool row_deleted = false;
  for (const auto& call : calls) {
    if (call.args.size() == 3 && call.args[0] == "delete") {
      if (call.args[1] == row.locator) row_deleted = true;
      if (call.args[1] == kRegistryParent) parent_deleted = true;
    }
  }
  check(row_deleted == ours);
  if (ours) check(parent_deleted == !registry_parent_has_subkeys(printed->stdout_text));
  if (!ours) check(!parent_deleted);
}

// The bytes as "noise-status.json", read the way the status command reads it.
void as_noise_status(std::string_view bytes) {
  const velk::skarn::NoiseStatus s = velk::skarn::noise_status_report_text(bytes, 1'700'000'000'000);
  check(s.mode == velk::skarn::kReportOnlyMode && !s.enforcement && s.kinds.empty());
  if (s.updated_ms + velk::skarn::kNoiseStatusStaleMs < 1'700'000'000'000) check(!s.running && s.objects_active == 0);
  velk::Result<std::string> text = velk::skarn::serialize_noise_status(s);
  if (!text) return;
  velk::Result<velk::skarn::NoiseStatus> again = velk::skarn::parse_noise_status(*text);
  check(again.ok() && velk::skarn::serialize_noise_status(*again).value_or("") == *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  as_marker(bytes);
  as_noise_status(bytes);
  as_registry_output(bytes);
  return 0;
}

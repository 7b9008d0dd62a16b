// Fuzz entry for the advisory report: the bytes as a model-style answer
// through check_bounded_output, and the same bytes as "findings.jsonl" through
// the clustering view and the report. Nothing may crash; a refusal is one of
// the check's own texts; an answer that passes stays within its bounds and
// passes again as written; the projection groups every accepted finding once
// under its exact key; every score stays within 0..=100.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "quarantine/findings/security_finding_store.h"
#include "skarn/panopticon/panopticon.h"
#include "velk/base/json/parse.h"
#include "velk/base/strings.h"

namespace fs = std::filesystem;
using namespace velk::skarn;

namespace {

// Aborts instead of using assert, which disappears when NDEBUG is defined; the fuzzer records the
// abort as a crash together with its input.
void check(bool ok) {
  if (!ok) std::abort();
}

// Sets up a private findings store on the first call and returns the same path afterwards. The
// process id in the directory name keeps fuzz processes running side by side out of each other's
// store.
const fs::path& store_file() {
  static const fs::path file = [] {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path dir = base / ("velk-bounded-output-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Static because std::atexit takes a plain function, so the lambda cannot capture dir. Being
    // constructed before the handler is registered, it is destroyed only after the handler has
    // run.
    static const fs::path removed_at_exit = dir;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(removed_at_exit, ignored);
    });
    ::setenv("OSTEL_SECURITY_FINDINGS_ROOT", dir.c_str(), 1);
    // Asked for only after the variable above is set, so that the store resolves inside the
    // private directory.
    return velk::findings::security_findings_path();
  }();
  return file;
}

// Repeats the word list of check_bounded_output on purpose. A word dropped there is caught here,
// and a word added here alone makes accepted answers fail, so both lists change together.
bool forbidden(std::string_view text) {
  for (std::string_view w : {"rm -rf", "destroy", "stop_pid", "shell:", "powershell"}) {
    if (velk::contains_ignore_ascii_case(text, w)) return true;
  }
  return false;
}

void check_answer(std::string_view input) {
  auto answer = check_bounded_output(input);
  if (!answer) {
    const std::string& e = answer.error();
    // The parse refusal ends with the parser's message, so only its prefix is compared; the others
    // must match exactly.
    check(e.starts_with(kBoundedParseFailed) || e == kBoundedNotObject || e == kBoundedScoreMissing ||
          e == kBoundedScoreRange || e == kBoundedVectorMissing || e == kBoundedActionMissing ||
          e == kBoundedForbidden);
    return;
  }
  check(answer->confidence_score <= 100 && answer->schema_valid && answer->source == "schema_validated_stub");
  check(!forbidden(answer->threat_vector) && !forbidden(answer->recommended_action) && !forbidden(answer->rationale));
  // Encoding adds schemaValid and source, which the check does not look at, and writes a missing
  // rationale as an empty string, so the second pass must give the same text.
  auto again = check_bounded_output(velk::json::encode(*answer));
  check(again.ok() && velk::json::encode(*again) == velk::json::encode(*answer));
}

void check_projection(std::string_view input) {
  {
    // The inner block closes the stream, and so flushes it, before project_sng reads the file.
    // Truncation removes the previous input.
    std::ofstream out(store_file(), std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  auto projection = project_sng();
  // Malformed content is never a read error here: bad records have to show up in the rejected
  // count.
  check(projection.ok());
  const SngProjection& p = *projection;
  const auto parsed = velk::findings::parse_findings_text(input);
  check(p.loaded_finding_count == parsed.findings.size() && p.rejected_store_record_count == parsed.rejected);
  check(p.signal_count == p.signals.size() && p.cluster_count == p.clusters.size());
  // Equal neighbours are allowed for finding ids, whereas cluster keys below must rise strictly,
  // which rules out two clusters with one key.
  for (std::size_t i = 1; i < p.signals.size(); ++i) check(p.signals[i - 1].finding_id <= p.signals[i].finding_id);

  std::size_t grouped = 0;
  for (std::size_t i = 0; i < p.clusters.size(); ++i) {
    const SngCluster& c = p.clusters[i];
    if (i > 0) check(p.clusters[i - 1].object_key < c.object_key);
    check(c.signal_count == c.signal_ids.size() && c.signal_count == c.finding_ids.size() && c.signal_count > 0);
    check(c.source_diversity_count >= 1 && c.source_diversity_count <= c.signal_count);
    check(std::is_sorted(c.source_kinds.begin(), c.source_kinds.end()));
    // Finds neighbouring repeats only; unlike the source kinds, the severities are not checked for
    // sorted order.
    check(std::adjacent_find(c.observed_severities.begin(), c.observed_severities.end()) == c.observed_severities.end());
    grouped += c.signal_count;
  }
  check(grouped == p.signals.size());

  // A fixed stamp keeps the result dependent on the input alone.
  const AdvisoryReport report = advisory_report(p, "T");
  check(report.verdicts.size() == p.clusters.size());
  for (std::size_t i = 0; i < report.verdicts.size(); ++i) {
    const ClusterAdvisory& a = report.verdicts[i];
    check(a.object_key == p.clusters[i].object_key && a.confidence_score <= 100);
    if (a.heuristic_hits.empty()) check(!a.llm && a.confidence_score == 0);
    if (a.llm) check(a.threat_vector == a.llm->threat_vector && !forbidden(a.llm->rationale));
  }
  // Keys taken from arbitrary input end up in the report's texts, so this also exercises string
  // escaping.
  check(velk::json::parse(velk::json::encode(report)).ok());
}

}  // namespace

// The view borrows the fuzzer's buffer, which has no terminating zero, so both checks must go by
// its size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_answer(input);
  check_projection(input);
  return 0;
}

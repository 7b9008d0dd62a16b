// The maintenance folder's readers and the disk page's output readers on
// fuzzer bytes: the schedule and notify files, the storage-query and
// breakdown answers, and the mount table. Whatever the bytes, the schedule
// has its six rows in kind order and reads back as written, the notify state
// round-trips, the disk rows are never empty and never negative, the
// breakdown is sorted and above its floor, and the mount table gives only
// volumes of drives it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "diagnostics/disk/disk.h"
#include "maintenance/scheduler/scheduler.h"
#include "system_tables.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace velk;

  const auto rows = maintenance::schedule_from_text(text);
  if (rows.size() != maintenance::kCheckKinds.size()) std::abort();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].kind != maintenance::kCheckKinds[i]) std::abort();
  }
  if (maintenance::schedule_from_text(json::encode_pretty(rows)) != rows) std::abort();
  const auto notify = maintenance::notify_state_from_text(text);
  if (maintenance::notify_state_from_text(json::encode_pretty(notify)) != notify) std::abort();

  auto parsed = json::parse(text);
  const Result<json::Value> answer = parsed ? Result<json::Value>(std::move(*parsed)) : Result<json::Value>(err("x"));
  const auto volumes = diagnostics::volumes_from_storage_query(answer);
  if (volumes.empty()) std::abort();
  for (const auto& v : volumes) {
    if (v.usedGb < 0 || v.mountPoint.empty() || v.name.empty()) std::abort();
  }
  const auto breakdown = diagnostics::breakdown_from_output(answer);
  for (std::size_t i = 0; i < breakdown.size(); ++i) {
    if (!(breakdown[i].sizeGb >= diagnostics::kBreakdownMinGb)) std::abort();
    if (i > 0 && breakdown[i - 1].sizeGb < breakdown[i].sizeGb) std::abort();
  }
  if (answer) (void)json::encode(diagnostics::read_only_notes(volumes));

  const auto mounts = platform::host::parse_mountinfo(text);
  const auto found = platform::host::volumes_from_mountinfo(text, "/nonexistent-sys", "/nonexistent-labels");
  if (found.size() > mounts.size()) std::abort();
  for (const auto& v : found) {
    if (v.mount_point.empty() || v.total_bytes != 0) std::abort();
  }
  return 0;
}

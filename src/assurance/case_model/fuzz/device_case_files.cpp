// Fuzz entry for the files of the device-assurance store: any bytes read as a
// case file, and each of their lines as a passport line. Whatever reads must
// write back in both forms and read again equal; whatever fails must say why.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assurance/case_model/case_json.h"
#include "assurance/case_model/device_case.h"
#include "assurance/case_model/passport_event.h"

namespace {

using namespace velk::assurance;

template <class T, class Read>
void round_trip(std::string_view text, Read read) {
  auto first = read(text);
  if (!first.ok()) {
    if (first.error().empty()) std::abort();
    return;
  }
  const std::string pretty = store_json(*first);
  const std::string compact = compact_json(*first);
  if (pretty.empty() || pretty.back() == '\n') std::abort();
  auto from_pretty = read(pretty);
  auto from_compact = read(compact);
  if (!from_pretty.ok() || !(*from_pretty == *first)) std::abort();
  if (!from_compact.ok() || !(*from_compact == *first)) std::abort();
  if (compact_json(*from_pretty) != compact) std::abort();
}

template <class T>
void record(std::string_view text) {
  round_trip<T>(text, [](std::string_view t) { return read_json_text<T>(t); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The case file, with every record it nests.
  round_trip<DeviceCase>(input, [](std::string_view t) { return deserialize_device_case(t); });
  // The nested records read alone, as the manifest and gate record files and
  // the command requests are.
  record<ConditionAssessment>(input);
  record<PrePurchaseDecision>(input);
  record<PreSaleDecision>(input);
  record<PreservationGateRecord>(input);
  record<BackupEvidenceSnapshot>(input);
  record<FilePreservationManifest>(input);
  record<RefurbishmentChecklist>(input);
  record<FinalVerificationRecord>(input);
  record<CertificateRecord>(input);
  record<SetCustodyRequest>(input);
  record<RefurbishmentSetStageRequest>(input);
  record<FinalVerificationCompleteRequest>(input);

  // The passport log, line by line.
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    round_trip<PassportEvent>(input.substr(start, end - start),
                              [](std::string_view t) { return deserialize_passport_event(t); });
    start = end + 1;
  }
  // The store's own readers of the log and of the counter text join here
  // once the store is in (src/assurance/case_store).
  return 0;
}

// Fuzz entry for the files of the device-assurance store: any bytes read as a
// case file, as a passport log (whole and in pieces) and as the case counter.
// Whatever reads must write back in both forms and read again equal; whatever
// fails must say why.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "assurance/case_model/case_json.h"
#include "assurance/case_model/device_case.h"
#include "assurance/case_model/passport_event.h"
#include "assurance/case_store/case_store.h"
#include "assurance/case_store/passport_log.h"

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

  // The passport log, line by line, then as the store reads it: the whole
  // text and the same text in pieces give the same events, each of which
  // writes back to a line that reads again equal.
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    round_trip<PassportEvent>(line, [](std::string_view t) { return deserialize_passport_event(t); });
    if (auto event = read_passport_line(line)) {
      auto again = read_passport_line(serialize_passport_event(*event));
      if (!again || !(*again == *event)) std::abort();
    }
    start = end + 1;
  }
  const std::vector<PassportEvent> whole = read_passport_log_text(input);
  std::vector<PassportEvent> pieces;
  PassportLogReader reader([&](PassportEvent&& e) { pieces.push_back(std::move(e)); });
  const std::size_t step = 1 + (size > 0 ? data[0] % 61 : 0);
  for (std::size_t at = 0; at < input.size(); at += step) reader.feed(input.substr(at, step));
  reader.finish();
  if (pieces != whole) std::abort();

  // The counter text: any number it gives is that text's own number.
  for (std::string_view year : {"2030", ""}) {
    const std::uint64_t last = read_case_counter_text(input, year);
    if (last != 0 && read_case_counter_text(std::string(year) + ":" + std::to_string(last), year) != last) {
      std::abort();
    }
  }
  return 0;
}

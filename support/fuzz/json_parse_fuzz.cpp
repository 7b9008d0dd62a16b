// Fuzz entry for the strict parser and the record reader: any bytes either
// parse or give an error; whatever parses must write back to text that parses
// to the same tree, and whatever decodes as a record must survive a write and
// a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/records/common.h"
#include "velk/base/json/codec.h"

namespace {

template <class T>
void record_round_trip(const velk::json::Value& v) {
  auto first = velk::json::decode<T>(v);
  if (!first.ok()) return;
  const std::string text = velk::json::encode(*first);
  auto second = velk::json::decode_text<T>(text);
  if (!second.ok() || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto v = velk::json::parse(input);
  if (!v.ok()) {
    if (v.error().empty()) std::abort();
    return 0;
  }
  const std::string compact = velk::json::encode(*v);
  auto again = velk::json::parse(compact);
  if (!again.ok() || !(*again == *v)) std::abort();
  if (velk::json::encode(*again) != compact) std::abort();
  auto pretty = velk::json::parse(velk::json::encode_pretty(*v));
  if (!pretty.ok() || !(*pretty == *v)) std::abort();

  record_round_trip<velk::QuarantineBatch>(*v);
  record_round_trip<velk::SecurityFinding>(*v);
  record_round_trip<velk::ReclaimResult>(*v);
  record_round_trip<velk::NoiseKind>(*v);
  record_round_trip<std::vector<velk::Severity>>(*v);
  return 0;
}

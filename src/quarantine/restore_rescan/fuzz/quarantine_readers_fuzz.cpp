// Fuzz entry for what the quarantine commands read from disk and from the
// pages: evidence-ledger text, set manifests (as the list and purge read them
// and as the rescan reads them) and item names. Accepted records must write
// and read back unchanged, and an accepted name must be one plain name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarantine/evidence_ledger/evidence_ledger.h"
#include "quarantine/path_guard/quarantine_paths.h"
#include "quarantine/restore_rescan/restore_rescan.h"
#include "support/records/quarantine.h"
#include "velk/base/json/codec.h"

namespace {

void check_plain_name(std::string_view name) {
  if (!velk::quarantine::check_quarantine_leaf(name)) return;
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    std::abort();
  }
  const bool letter = name.size() >= 2 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
  if (letter && name[1] == ':') std::abort();  // a drive name, never a leaf
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  for (const auto& e : velk::evidence::parse_evidence_ledger(input)) {
    const std::string line = velk::evidence::encode_evidence_ledger_entry(e);
    const auto again = velk::evidence::parse_evidence_ledger(line + "\n");
    if (again.size() != 1 || !(again[0] == e)) std::abort();
  }

  auto batch = velk::json::decode_text<velk::QuarantineBatch>(input);
  if (batch) {
    auto again = velk::json::decode_text<velk::QuarantineBatch>(velk::json::encode_pretty(*batch));
    if (!again || !(*again == *batch)) std::abort();
  } else if (batch.error().empty()) {
    std::abort();
  }

  auto entries = velk::quarantine::parse_rescan_manifest(input);
  if (entries) {
    for (const auto& e : *entries) check_plain_name(e.quarantinedName);
  } else if (entries.error().empty()) {
    std::abort();
  }

  check_plain_name(input);
  return 0;
}

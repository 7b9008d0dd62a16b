// Fuzz entry: the engine's readers of text that lies on disk where other
// programs can write it (chained ledgers, vault records, owned indicators,
// labelled samples, intel rule files) and the telemetry redaction. Besides
// not crashing, what is written must read back as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/engine/chained_ledger.h"
#include "vantrel/engine/engine_root.h"
#include "vantrel/engine/intel.h"
#include "vantrel/engine/telemetry.h"
#include "velk/base/text.h"

namespace {

bool same_record(const velk::engine::VaultQuarantineRecord& a, const velk::engine::VaultQuarantineRecord& b) {
  return a.id == b.id && a.originalPath == b.originalPath && a.vaultPath == b.vaultPath && a.sha256 == b.sha256 &&
         a.detector == b.detector && a.verdict == b.verdict && a.rule == b.rule && a.restored == b.restored &&
         a.deleted == b.deleted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::engine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)verify_chain_text(text);
  (void)row_text_field(text, "hash");
  (void)row_text_field(text, "summary");

  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    const std::string_view line = text.substr(from, end - from);
    if (auto rec = parse_vault_record_line(line)) {
      // A record read from a line is written and read again unchanged.
      const ChainRow row{"genesis", vault_record_summary(*rec), ""};
      auto again = parse_vault_record_line(chain_line(row));
      if (!again || !same_record(*rec, *again)) std::abort();
    }
    from = end + 1;
  }

  if (velk::is_valid_utf8(text) && percent_decode(percent_encode(text)) != text) std::abort();

  (void)parse_owned_indicators(text);
  (void)parse_labelled_samples(text);
  const auto tells = parse_intel_rules(text);
  const std::span<const std::uint8_t> bytes(data, size);
  (void)match_intel_tells(bytes, tells);
  (void)match_intel_tells(bytes, builtin_intel_tells());

  const std::string redacted = redact_text(text);
  if (redacted.size() > 403) std::abort();
  if (velk::is_valid_utf8(text) && !velk::is_valid_utf8(redacted)) std::abort();
  return 0;
}

// Fuzz entry: the removal library's readers of bytes that lie on disk where
// they may be damaged or altered: sealed payloads (opened with a fixed key),
// access-list sections of saved SDDL texts, permission sidecars and the
// temporary-name rules. Besides not crashing: a sidecar that reads writes
// back to the same record, and a parsed section keeps its entries' form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "velk/removal/perms.h"
#include "velk/removal/seal.h"
#include "velk/removal/seal_tree.h"

namespace {

const velk::removal::SealKey& fixed_key() {
  static const velk::removal::SealKey key = [] {
    velk::removal::SealKey k;
    for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(i * 11 + 7);
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::removal;
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (std::string_view binding : {std::string_view{}, std::string_view("set/000_item")}) {
    if (auto plain = open_sealed_bytes(bytes, fixed_key(), binding)) {
      if (plain->size() + kSealedMinBytes != size) std::abort();
    }
  }

  if (auto section = parse_dacl_section(text)) {
    if (!section->entries.empty() && section->entries.front() != '(') std::abort();
    if (section->no_access_control && !section->entries.empty()) std::abort();
  }

  if (auto record = parse_permission_record(text)) {
    auto again = parse_permission_record(encode_permission_record(*record));
    if (!again || !(*again == *record)) std::abort();
  }

  (void)is_seal_temp_name(text);
  (void)is_control_file(text);
  (void)acceptable_child_path(text);
  return 0;
}

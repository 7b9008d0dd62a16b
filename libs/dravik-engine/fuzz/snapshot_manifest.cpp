// Fuzz entry for the snapshot manifest reader, the "rel" check and the
// number rules of "--to", "--pid" and "--timeout". Any input is refused or
// read; a manifest that reads must write back and read again unchanged, a
// "rel" that passes must stay below its volume, and a number must be the
// plain digits it was written with.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "dravik/dispatch.h"
#include "dravik/gate.h"
#include "dravik/snapshots.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velk::dravik;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (RollbackResult<Manifest> m = manifest_from_text(input); m.ok()) {
    RollbackResult<Manifest> again = manifest_from_text(manifest_json(*m));
    if (!again.ok() || !(*again == *m)) std::abort();
    for (const ManifestFile& f : m->files) {
      if (!manifest_rel_ok(f.rel)) continue;
      const std::filesystem::path joined = (std::filesystem::path("/volume") / f.rel).lexically_normal();
      const std::filesystem::path rel = joined.lexically_relative("/volume");
      if (rel.empty() || *rel.begin() == "..") std::abort();
    }
  }

  if (manifest_rel_ok(input)) {
    const std::filesystem::path p{std::string(input)};
    if (p.is_absolute() || p.has_root_name()) std::abort();
    for (const auto& part : p) {
      if (part == ".." || part == ".") std::abort();
    }
  }

  const std::optional<std::uint64_t> u64 = parse_plain_u64(input);
  if (u64) {
    std::string_view digits = input;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::string_view trimmed = digits;
    while (trimmed.size() > 1 && trimmed.front() == '0') trimmed.remove_prefix(1);
    if (std::to_string(*u64) != trimmed) std::abort();
  }
  const std::optional<std::uint32_t> u32 = parse_plain_u32(input);
  if (u32.has_value() != (u64.has_value() && *u64 <= 0xFFFFFFFFull)) std::abort();
  if (u32 && *u32 != *u64) std::abort();
  const std::optional<std::uint64_t> to = restore_target_ms(input);
  if (to.has_value() != u64.has_value()) std::abort();
  if (to && *u64 <= 1'000'000'000'000ull && *to != *u64 * 1000) std::abort();
  if (to && *u64 > 1'000'000'000'000ull && *to != *u64) std::abort();
  return 0;
}

#include "vantrel/engine/binary_inspector.h"

#include <algorithm>
#include <cstring>

#include "velk/base/bytes.h"
#include "velk/base/entropy.h"
#include "velk/base/strings.h"

namespace velk::engine {

namespace {

constexpr std::uint64_t kEntropyWindow = 65536;
constexpr std::size_t kLibraryScanLimit = 2000000;

double range_entropy(const bin::Reader& r, std::uint64_t off, std::uint64_t n) {
  if (n == 0 || !r.has(off, n)) return 0.0;
  return byte_entropy(r.slice(off, n));
}

void inspect_pe(const bin::Reader& r, BinaryInfo& info) {
  const std::uint64_t len = r.size();
  if (len < 64) {
    info.errors.emplace_back("pe-truncated-dos");
    return;
  }
  const std::uint64_t e = r.u32(60);
  if (e + 24 > len || r.u32(e) != 0x00004550u) {
    info.errors.emplace_back("pe-bad-nt");
    return;
  }
  const std::uint16_t machine = r.u16(e + 4);
  info.bits = machine == 0x8664 ? 64 : machine == 0x14C ? 32 : 0;
  if (e + 26 <= len) {
    const std::uint16_t magic = r.u16(e + 24);
    if (magic == 0x10B) info.bits = 32;
    if (magic == 0x20B) info.bits = 64;
  }
  const std::uint64_t table = e + 24 + r.u16(e + 20);
  const std::uint16_t count = r.u16(e + 6);
  std::uint64_t end = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = table + 40 * i;
    if (!r.has(at, 40)) {
      info.errors.emplace_back("pe-truncated-section");
      break;
    }
    const auto raw_name = r.slice(at, 8);
    std::size_t nlen = 0;
    while (nlen < 8 && raw_name[nlen] != 0) ++nlen;
    SectionInfo s;
    s.name = bin::utf8_lossy(raw_name.first(nlen));
    s.rawSize = r.u32(at + 16);
    s.rawOffset = r.u32(at + 20);
    s.characteristics = r.u32(at + 36);
    const std::uint64_t n = std::min<std::uint64_t>(s.rawSize, kEntropyWindow);
    if (s.rawSize != 0) s.entropy = range_entropy(r, s.rawOffset, n);
    end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(s.rawOffset) + s.rawSize);
    info.sections.push_back(std::move(s));
  }
  if (end != 0) info.overlay = end > len ? 0 : len - end;
  const auto head = r.bytes().first(std::min<std::size_t>(r.bytes().size(), kLibraryScanLimit));
  // An ASCII-case-insensitive search. The lossy UTF-8 decoding and full
  // lower-casing of the original form only ever turn non-ASCII bytes into
  // non-ASCII text, except U+212A KELVIN SIGN, which lower-cases to "k"; none
  // of the library names contains a "k".
  for (const auto name : network_library_names) {
    if (velk::contains_ignore_ascii_case(bin::as_text(head), name)) info.networkLibraries.emplace_back(name);
  }
  info.valid = true;
}

void inspect_elf(const bin::Reader& r, BinaryInfo& info) {
  const std::uint64_t len = r.size();
  const bool is64 = len > 4 && r.u8(4) == 2;
  info.bits = is64 ? 64 : 32;
  if (len < 64) {
    info.errors.emplace_back("elf-truncated");
    return;
  }
  const std::uint64_t shoff = is64 ? r.u64(0x28) : r.u32(0x20);
  const std::uint64_t entsize = is64 ? r.u16(0x3A) : r.u16(0x2E);
  const std::uint64_t count = is64 ? r.u16(0x3C) : r.u16(0x30);
  if (entsize != 0 && count >= 1 && count <= 128) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = bin::sat_add(shoff, i * entsize);
      if (!r.has(at, entsize)) break;
      std::uint64_t off = 0, size = 0;
      if (is64) {
        if (r.has(at + 0x18, 8)) off = r.u64(at + 0x18);
        if (r.has(at + 0x20, 8)) size = r.u64(at + 0x20);
      } else {
        if (r.has(at + 0x10, 4)) off = r.u32(at + 0x10);
        if (r.has(at + 0x14, 4)) size = r.u32(at + 0x14);
      }
      SectionInfo s;
      s.name = "s" + std::to_string(i);
      const std::uint64_t n = std::min<std::uint64_t>(size, kEntropyWindow);
      s.entropy = range_entropy(r, off, n);
      s.rawSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xFFFFFFFFu));
      s.rawOffset = static_cast<std::uint32_t>(std::min<std::uint64_t>(off, 0xFFFFFFFFu));
      info.sections.push_back(std::move(s));
    }
  }
  info.valid = true;
}

}  // namespace

std::optional<BinaryInfo> inspect_binary(std::span<const std::uint8_t> buf) {
  if (buf.size() < 2) return std::nullopt;
  const bool pe = buf[0] == 'M' && buf[1] == 'Z';
  const bool elf = !pe && buf.size() >= 4 && buf[0] == 0x7F && buf[1] == 'E' && buf[2] == 'L' && buf[3] == 'F';
  if (!pe && !elf) return std::nullopt;
  const bin::Reader r(buf);
  BinaryInfo info;
  info.length = buf.size();
  if (pe) {
    info.format = "pe";
    inspect_pe(r, info);
  } else {
    info.format = "elf";
    inspect_elf(r, info);
  }
  return info;
}

}  // namespace velk::engine

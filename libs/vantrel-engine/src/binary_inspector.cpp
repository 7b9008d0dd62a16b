#include "vantrel/engine/binary_inspector.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "formats/elf_image.h"
#include "formats/pe_image.h"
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

// Section entropy over at most the first 64 KiB of the section's raw data.
double section_entropy(const bin::Reader& r, std::uint64_t off, std::uint64_t size) {
  return range_entropy(r, off, std::min<std::uint64_t>(size, kEntropyWindow));
}

// Every library name holds one '.', so an occurrence of a name is looked for
// only around each '.' of the text: one fast pass for all the names.
constexpr bool every_name_has_one_dot() {
  for (const std::string_view name : network_library_names) {
    const auto dot = name.find('.');
    if (dot == std::string_view::npos || name.find('.', dot + 1) != std::string_view::npos) return false;
  }
  return true;
}
static_assert(every_name_has_one_dot());

// Which of network_library_names occur in `text`, ignoring ASCII case.
std::array<bool, network_library_names.size()> library_names_in(std::string_view text) {
  std::array<bool, network_library_names.size()> found{};
  std::size_t left = found.size();
  for (std::size_t at = text.find('.'); at != std::string_view::npos && left != 0; at = text.find('.', at + 1)) {
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (found[i]) continue;
      const std::string_view name = network_library_names[i];
      const std::size_t dot = name.find('.');
      if (at < dot || text.size() - (at - dot) < name.size()) continue;
      // The part after the dot first: it tells most places apart at once.
      if (velk::equals_ignore_ascii_case(text.substr(at, name.size() - dot), name.substr(dot)) &&
          velk::equals_ignore_ascii_case(text.substr(at - dot, dot), name.substr(0, dot))) {
        found[i] = true;
        --left;
      }
    }
  }
  return found;
}

void inspect_pe(const bin::Reader& r, BinaryInfo& info) {
  const std::uint64_t len = r.size();
  pe::HeadersResult read = pe::read_headers(r.bytes());
  if (const auto* e = std::get_if<pe::HeaderError>(&read)) {
    info.errors.emplace_back(*e == pe::HeaderError::DosHeaderTruncated ? "pe-truncated-dos" : "pe-bad-nt");
    return;
  }
  const pe::Headers& h = std::get<pe::Headers>(read);
  info.bits = h.machine == 0x8664 ? 64 : h.machine == 0x14C ? 32 : 0;
  if (h.optional_magic == 0x10B) info.bits = 32;
  if (h.optional_magic == 0x20B) info.bits = 64;
  std::uint64_t end = 0;
  for (const pe::Section& section : h.sections) {
    std::size_t nlen = 0;
    while (nlen < section.name.size() && section.name[nlen] != 0) ++nlen;
    SectionInfo s;
    s.name = bin::utf8_lossy(bin::Bytes(section.name.data(), nlen));
    s.rawSize = section.size_of_raw_data;
    s.rawOffset = section.pointer_to_raw_data;
    s.characteristics = section.characteristics;
    s.role = pe::section_role(section);
    if (s.rawSize != 0) s.entropy = section_entropy(r, s.rawOffset, s.rawSize);
    end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(s.rawOffset) + s.rawSize);
    info.sections.push_back(std::move(s));
  }
  if (h.sections_truncated()) info.errors.emplace_back("pe-truncated-section");
  if (end != 0) info.overlay = end > len ? 0 : len - end;
  const auto head = r.bytes().first(std::min<std::size_t>(r.bytes().size(), kLibraryScanLimit));
  // An ASCII-case-insensitive search. The lossy UTF-8 decoding and full
  // lower-casing of the original form only ever turn non-ASCII bytes into
  // non-ASCII text, except U+212A KELVIN SIGN, which lower-cases to "k"; none
  // of the library names contains a "k".
  const auto found = library_names_in(bin::as_text(head));
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i]) info.networkLibraries.emplace_back(network_library_names[i]);
  }
  info.valid = true;
}

// The header is read little-endian whatever its data encoding says, and a
// header shorter than 64 bytes is truncated for either class.
void inspect_elf(const bin::Reader& r, BinaryInfo& info) {
  const elf::FileHeader h = elf::read_file_header(r);
  info.bits = h.is64 ? 64 : 32;
  if (r.size() < 64) {
    info.errors.emplace_back("elf-truncated");
    return;
  }
  if (h.shentsize != 0 && h.shnum >= 1 && h.shnum <= 128) {
    std::vector<elf::SectionHeader> sections = elf::read_section_headers(r, h);
    elf::name_section_headers(r, sections, h.shstrndx);
    for (std::size_t i = 0; i < sections.size(); ++i) {
      SectionInfo s;
      s.name = "s" + std::to_string(i);
      // A section without file bytes (its offset and size cover other
      // sections' bytes, or none) and compressed debug information are not
      // measured: neither says anything about packed code.
      if (!elf::occupies_no_file_bytes(sections[i]) && !elf::holds_compressed_debug(sections[i])) {
        s.entropy = section_entropy(r, sections[i].offset, sections[i].size);
      }
      s.rawSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(sections[i].size, 0xFFFFFFFFu));
      s.rawOffset = static_cast<std::uint32_t>(std::min<std::uint64_t>(sections[i].offset, 0xFFFFFFFFu));
      s.role = elf::section_role(sections[i]);
      info.sections.push_back(std::move(s));
    }
  }
  info.valid = true;
}

bool shows_packing_sign(const BinaryInfo& info) {
  return std::any_of(info.sections.begin(), info.sections.end(), [](const SectionInfo& s) {
    return s.role == bin::SectionRole::WritableCode ||
           (s.role == bin::SectionRole::Code && s.entropy >= 7.2 && s.rawSize >= 2048);
  });
}

}  // namespace

bool entropy_counts(const BinaryInfo& info, const SectionInfo& s) {
  switch (s.role) {
    case bin::SectionRole::Code:
    case bin::SectionRole::WritableCode: return true;
    case bin::SectionRole::Data: return info.packingSign;
    case bin::SectionRole::Table: return false;
  }
  return false;
}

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
  info.packingSign = shows_packing_sign(info);
  return info;
}

}  // namespace velk::engine

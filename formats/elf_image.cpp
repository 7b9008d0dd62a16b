/*
 * Turns the bytes of an ELF file into an Image and sorts its sections into roles. parse() checks
 * the identification, then loads program headers, sections, section names, the dynamic section and
 * dynamic symbols in that order, since later steps use what earlier ones stored in the image. A
 * bad identification, a short header or an unusable program header table ends the parse with an
 * error, while damage in sections or dynamic data only leaves lists shorter or names empty.
 * Offsets and sizes come from the file, so ranges are clamped or checked against the buffer first.
 */
#include "formats/elf_image.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace velk::elf {
namespace {

using bin::Reader;

constexpr std::uint32_t kShtSymtabDynamic = 11;  // SHT_DYNSYM
constexpr std::uint32_t kShtDynamic = 6;
constexpr std::uint16_t kShnUndef = 0;
constexpr std::uint16_t kShnXindex = 0xFFFF;
constexpr std::int64_t kDtNull = 0, kDtNeeded = 1, kDtStrtab = 5, kDtStrsz = 10;

// File range of a string table: start and end offsets inside the buffer.
struct Range {
  std::uint64_t begin = 0, end = 0;
};

// Cuts a declared range to the buffer: with 100 bytes, offset 90 and size 50 give 90 to 100, while
// offset 100 gives nothing. The saturating sum keeps a huge size from wrapping to a small end.
std::optional<Range> clamp_range(const Reader& r, std::uint64_t off, std::uint64_t size) {
  if (off >= r.size()) return std::nullopt;
  return Range{off, std::min(r.size(), bin::sat_add(off, size))};
}

// The index counts from the start of the table. It is compared with the table's length before it
// is added, and the table's end is passed on so that a string is not read into the bytes that
// follow.
std::string_view name_at(const Reader& r, const std::optional<Range>& table, std::uint64_t index) {
  if (!table || index >= table->end - table->begin) return {};
  return r.cstr(table->begin + index, table->end, kMaxNameLength).value_or(std::string_view{});
}

// File offset of a virtual address mapped by a PT_LOAD segment.
std::optional<std::uint64_t> vaddr_to_offset(const Image& img, std::uint64_t addr) {
  for (const ProgramHeader& ph : img.program_headers) {
    if (ph.type != kPtLoad) continue;
    // Subtracting after the lower check avoids the overflow that vaddr + filesz could have. A
    // segment with vaddr 0x400000 and offset 0x1000 maps address 0x400020 to 0x1020. Memory past
    // filesz has no bytes in the file, so it does not match.
    if (addr >= ph.vaddr && addr - ph.vaddr < ph.filesz) return bin::sat_add(ph.offset, addr - ph.vaddr);
  }
  return std::nullopt;
}

// A table that lies past the bytes in memory but in the file, read from the
// file and kept by the image.
std::optional<Reader> table_from_file(const bin::FileBytes& file, std::uint64_t off, std::uint64_t len,
                                      bin::Endian endian, Image& img) {
  std::vector<std::uint8_t> buf;
  if (!file.range(off, len, kMaxTableRead, buf)) return std::nullopt;
  auto kept = std::make_shared<const std::vector<std::uint8_t>>(std::move(buf));
  // The image shares ownership of the buffer because section names may point into it. The bytes
  // stay in place when this list grows or the image is moved.
  img.file_tables.push_back(kept);
  return Reader(bin::Bytes(kept->data(), kept->size()), endian);
}

void read_sections(const Reader& r, const bin::FileBytes& file, const FileHeader& header, Image& img) {
  if (img.shoff == 0 || img.shnum == 0) return;
  // The size of one entry in each class. A smaller stride would make entries overlap, so the table
  // is ignored; a larger one is accepted and the extra bytes are skipped.
  const std::uint64_t min_entry = img.is64 ? 64 : 40;
  if (img.shentsize < min_entry) return;
  const std::uint64_t len = bin::sat_mul(img.shentsize, img.shnum);
  if (r.has(img.shoff, len)) {
    img.sections = read_section_headers(r, header);
    return;
  }
  const auto table = table_from_file(file, img.shoff, len, r.endian(), img);
  if (!table) return;
  FileHeader at_start = header;
  // The separate buffer begins with the first entry, so the table now starts at 0, while stride
  // and count stay as declared.
  at_start.shoff = 0;
  img.sections = read_section_headers(*table, at_start);
}

std::uint32_t name_table_index(const std::vector<SectionHeader>& sections, std::uint32_t shstrndx) {
  // Reads section 0, so the list must not be empty; both callers check that first.
  return shstrndx == kShnXindex ? sections[0].link : shstrndx;
}

void name_sections(const Reader& r, const bin::FileBytes& file, Image& img, std::uint32_t shstrndx) {
  if (img.sections.empty()) return;
  const std::uint32_t index = name_table_index(img.sections, shstrndx);
  if (index < img.sections.size()) {
    const SectionHeader& names = img.sections[index];
    // Taken when the name table is not whole in memory but starts inside the file. That second
    // test also keeps the subtraction below from wrapping.
    if (!r.has(names.offset, names.size) && names.offset < file.size) {
      // A table declared too long is cut rather than refused: offset 1000 and size 500 in a file
      // of 1200 bytes read 200 bytes.
      const std::uint64_t len = std::min({names.size, kMaxTableRead, file.size - names.offset});
      if (const auto table = table_from_file(file, names.offset, len, r.endian(), img)) {
        const std::optional<Range> all = Range{0, table->size()};
        for (SectionHeader& s : img.sections) s.name = name_at(*table, all, s.name_offset);
        return;
      }
    }
  }
  // Also the way out when the file read fails: names are then taken from whatever part of the
  // table is in memory.
  name_section_headers(r, img.sections, shstrndx);
}

// Finds the dynamic entries through the segment first and the section second, collects tags in one
// pass, then resolves the library names.
void read_dynamic(const Reader& r, Image& img) {
  std::optional<Range> dyn;
  std::optional<Range> dynstr_section;
  for (const ProgramHeader& ph : img.program_headers) {
    if (ph.type == kPtDynamic) {
      img.has_dynamic = true;
      dyn = clamp_range(r, ph.offset, ph.filesz);
      break;
    }
  }
  for (const SectionHeader& s : img.sections) {
    if (s.type != kShtDynamic) continue;
    img.has_dynamic = true;
    // Used when there is no dynamic segment or when its range starts past the buffer.
    if (!dyn) dyn = clamp_range(r, s.offset, s.size);
    if (s.link < img.sections.size()) {
      dynstr_section = clamp_range(r, img.sections[s.link].offset, img.sections[s.link].size);
    }
    break;
  }
  if (!dyn) return;
  const std::uint64_t entry = img.is64 ? 16 : 8;
  std::vector<std::uint64_t> needed_offsets;
  std::optional<std::uint64_t> strtab_addr;
  // Without a size entry the string table runs to the end of the buffer, where clamp_range cuts
  // it.
  std::uint64_t strsz = bin::kU64Max;
  for (std::uint64_t at = dyn->begin; at + entry <= dyn->end; at += entry) {
    // 32-bit tags are sign-extended, so both classes compare against the same signed constants.
    const std::int64_t tag = img.is64 ? static_cast<std::int64_t>(r.u64(at)) : static_cast<std::int32_t>(r.u32(at));
    const std::uint64_t val = img.is64 ? r.u64(at + 8) : r.u32(at + 4);
    if (tag == kDtNull) break;
    // Only the offset is kept for now, because the string table entry may come after the names
    // that need it.
    if (tag == kDtNeeded && needed_offsets.size() < kMaxNeeded) needed_offsets.push_back(val);
    if (tag == kDtStrtab) strtab_addr = val;
    if (tag == kDtStrsz) strsz = val;
  }
  std::optional<Range> strtab;
  if (strtab_addr) {
    if (const auto off = vaddr_to_offset(img, *strtab_addr)) strtab = clamp_range(r, *off, strsz);
  }
  // The section's linked string table steps in when the address is absent, not mapped by a load
  // segment, or leads past the buffer.
  if (!strtab) strtab = dynstr_section;
  // A name that cannot be read is still added, as an empty one, so the list keeps the order and
  // number of the collected entries.
  for (const std::uint64_t off : needed_offsets) img.needed.push_back(name_at(r, strtab, off));
}

void read_dynamic_symbols(const Reader& r, Image& img) {
  const std::uint64_t entry = img.is64 ? 24 : 16;
  for (const SectionHeader& s : img.sections) {
    if (s.type != kShtSymtabDynamic) continue;
    // An entry size of 0 or one below the real size is raised, so the loop always advances and
    // entries do not overlap.
    const std::uint64_t step = std::max(s.entsize, entry);
    const auto table = clamp_range(r, s.offset, s.size);
    if (!table) continue;
    std::optional<Range> names;
    if (s.link < img.sections.size()) {
      names = clamp_range(r, img.sections[s.link].offset, img.sections[s.link].size);
    }
    for (std::uint64_t at = table->begin; table->end - at >= entry;) {
      const std::uint32_t name = r.u32(at);
      // The two classes order the fields differently: the section index is at byte 6 of a 64-bit
      // symbol and at byte 14 of a 32-bit one.
      const std::uint16_t shndx = img.is64 ? r.u16(at + 6) : r.u16(at + 14);
      const std::string_view text = name_at(r, names, name);
      // Symbols without a readable name are left out, so positions in this list are not symbol
      // table indexes.
      if (!text.empty()) img.dynamic_symbols.push_back(Symbol{text, shndx != kShnUndef});
      // Checked before the addition, as a huge entry size could wrap the offset. With 48 bytes and
      // a step of 24, two symbols are read and the loop ends with 0 bytes left.
      if (table->end - at < step) break;
      at += step;
    }
    break;  // one dynamic symbol table per image
  }
}

}  // namespace

FileHeader read_file_header(const bin::Reader& r) {
  FileHeader h;
  h.is64 = r.u8(4) == 2;
  if (h.is64) {
    h.phoff = r.u64(0x20);
    h.shoff = r.u64(0x28);
    h.phentsize = r.u16(0x36);
    h.phnum = r.u16(0x38);
    h.shentsize = r.u16(0x3A);
    h.shnum = r.u16(0x3C);
    h.shstrndx = r.u16(0x3E);
  } else {
    h.phoff = r.u32(0x1C);
    h.shoff = r.u32(0x20);
    h.phentsize = r.u16(0x2A);
    h.phnum = r.u16(0x2C);
    h.shentsize = r.u16(0x2E);
    h.shnum = r.u16(0x30);
    h.shstrndx = r.u16(0x32);
  }
  return h;
}

std::vector<SectionHeader> read_section_headers(const bin::Reader& r, const FileHeader& header) {
  std::vector<SectionHeader> out;
  std::uint64_t room = header.shnum;
  // Counts the entries that fit, so that a false count does not reserve memory for nothing: a
  // table at 1000 in a buffer of 1640 bytes with 64-byte entries has room for 10, even if 60,000
  // are declared.
  if (header.shentsize != 0) room = header.shoff <= r.size() ? (r.size() - header.shoff) / header.shentsize : 0;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(header.shnum, room)));
  for (std::uint64_t i = 0; i < header.shnum; ++i) {
    const std::uint64_t at = bin::sat_add(header.shoff, i * header.shentsize);
    if (!r.has(at, header.shentsize)) break;
    SectionHeader s;
    s.name_offset = r.u32(at);
    s.type = r.u32(at + 4);
    if (header.is64) {
      s.flags = r.u64(at + 8);
      s.addr = r.u64(at + 16);
      s.offset = r.u64(at + 24);
      s.size = r.u64(at + 32);
      s.link = r.u32(at + 40);
      s.entsize = r.u64(at + 56);
    } else {
      s.flags = r.u32(at + 8);
      s.addr = r.u32(at + 12);
      s.offset = r.u32(at + 16);
      s.size = r.u32(at + 20);
      s.link = r.u32(at + 24);
      s.entsize = r.u32(at + 36);
    }
    out.push_back(s);
  }
  return out;
}

void name_section_headers(const bin::Reader& r, std::vector<SectionHeader>& sections, std::uint32_t shstrndx) {
  if (sections.empty()) return;
  const std::uint32_t index = name_table_index(sections, shstrndx);
  // An index past the list leaves the names untouched.
  if (index >= sections.size()) return;
  const SectionHeader& names = sections[index];
  const auto table = clamp_range(r, names.offset, names.size);
  for (SectionHeader& s : sections) s.name = name_at(r, table, s.name_offset);
}

ParseResult parse(bin::Bytes bytes) { return parse(bin::FileBytes::of(bytes)); }

ParseResult parse(const bin::FileBytes& file) {
  const bin::Bytes bytes = file.head;
  // Too few bytes or another magic number is not an error but another kind of file; errors are
  // kept for data that begins as ELF.
  if (bytes.size() < 4 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') {
    return OtherKind{};
  }
  if (bytes.size() < 16) return ParseError{"elf identification truncated"};
  Image img;
  const std::uint8_t cls = bytes[4];
  const std::uint8_t data = bytes[5];
  if (cls != 1 && cls != 2) return ParseError{"invalid elf class"};
  if (data != 1 && data != 2) return ParseError{"invalid elf data encoding"};
  img.is64 = cls == 2;
  img.little_endian = data == 1;
  const Reader r(bytes, img.little_endian ? bin::Endian::Little : bin::Endian::Big);
  // The fixed header sizes of the two classes. Past this check, the fields read_file_header reads
  // lie inside the buffer.
  if (r.size() < (img.is64 ? 64u : 52u)) return ParseError{"elf header truncated"};

  const FileHeader header = read_file_header(r);
  img.shoff = header.shoff;
  img.shentsize = header.shentsize;
  img.shnum = header.shnum;
  const std::uint64_t phoff = header.phoff;
  const std::uint16_t phentsize = header.phentsize;
  const std::uint16_t phnum = header.phnum;

  // No program headers is valid, as in relocatable object files, and then the offset and entry
  // size are not looked at.
  if (phnum != 0) {
    if (phentsize < (img.is64 ? 56 : 32)) return ParseError{"invalid program header entry size"};
    const std::uint64_t len = bin::sat_mul(phentsize, phnum);
    // The loop below reads through table and base, so it is the same for both places: the main
    // buffer at phoff, or a separate buffer that starts at 0.
    Reader table = r;
    std::uint64_t base = phoff;
    if (!r.has(phoff, len)) {
      const auto from_file = table_from_file(file, phoff, len, r.endian(), img);
      if (!from_file) return ParseError{"program header table out of range"};
      table = *from_file;
      base = 0;
    }
    img.program_headers.reserve(phnum);
    for (std::uint64_t i = 0; i < phnum; ++i) {
      const std::uint64_t at = base + i * phentsize;
      ProgramHeader ph;
      ph.type = table.u32(at);
      if (img.is64) {
        ph.flags = table.u32(at + 4);
        ph.offset = table.u64(at + 8);
        ph.vaddr = table.u64(at + 16);
        ph.filesz = table.u64(at + 32);
      } else {
        ph.offset = table.u32(at + 4);
        ph.vaddr = table.u32(at + 8);
        ph.filesz = table.u32(at + 16);
        // 32-bit entries hold the flags near their end, whereas 64-bit entries hold them right
        // after the type.
        ph.flags = table.u32(at + 24);
      }
      img.program_headers.push_back(ph);
    }
  }

  read_sections(r, file, header, img);
  name_sections(r, file, img, header.shstrndx);
  read_dynamic(r, img);
  read_dynamic_symbols(r, img);
  return img;
}

// Section types that hold tables: symbol and string tables (2, 3, 11, 18),
// relocations (4, 9, 19), hash tables (5, GNU 0x6ffffff6), the dynamic
// section (6), notes (7), groups (17), GNU attributes, prelink library
// lists and symbol versions (0x6ffffff5, 0x6ffffff7, 0x6ffffffd..0x6fffffff)
// and the processor's unwind or attribute tables (0x70000001, 0x70000003).
constexpr std::uint32_t kTableTypes[] = {2,          3,          4,          5,          6,          7,
                                         9,          11,         17,         18,         19,         0x6ffffff5,
                                         0x6ffffff6, 0x6ffffff7, 0x6ffffffd, 0x6ffffffe, 0x6fffffff, 0x70000001,
                                         0x70000003};
// Program-data sections by name that are tables all the same: comments,
// unwind and exception tables, debug links and build attributes.
constexpr std::string_view kTableNames[] = {".comment",       ".eh_frame",         ".eh_frame_hdr",
                                            ".gcc_except_table", ".gnu_debuglink", ".gnu_debugaltlink",
                                            ".gnu.build.attributes"};
// Notes, debug information (plain or compressed) and stabs.
constexpr std::string_view kTablePrefixes[] = {".note", ".debug", ".zdebug", ".stab"};

bin::SectionRole section_role(const SectionHeader& s) {
  // The code flag is tested first, so an executable section named ".note" still counts as code.
  // Flags 0x6 give Code and 0x7 give WritableCode.
  if ((s.flags & kShfExecInstr) != 0) {
    return (s.flags & kShfWrite) != 0 ? bin::SectionRole::WritableCode : bin::SectionRole::Code;
  }
  if (holds_compressed_debug(s)) return bin::SectionRole::Table;
  for (const std::uint32_t t : kTableTypes) {
    if (s.type == t) return bin::SectionRole::Table;
  }
  for (const std::string_view t : kTableNames) {
    if (s.name == t) return bin::SectionRole::Table;
  }
  for (const std::string_view t : kTablePrefixes) {
    // Prefixes cover whole families, such as ".debug_info" and ".debug_line". A section with an
    // empty name can only become a table through its flags or type.
    if (s.name.starts_with(t)) return bin::SectionRole::Table;
  }
  return bin::SectionRole::Data;
}

}  // namespace velk::elf

// Bounded reader of ELF images (32/64-bit, either byte order): the file
// header, program headers, section headers with their names, the dynamic
// section's needed libraries and the dynamic symbol table.
//
// The section header table is the scanner's to judge: when it does not fit
// the buffer the reader returns no sections rather than failing. Names point
// into the caller's buffer, which must outlive the image.
//
// An image of which only the start is in memory (bin::FileBytes) is read the
// same way; its program and section header tables and its section name table
// are then read from the file when they lie past the bytes in memory, each
// at most kMaxTableRead bytes. Nothing else is read from the file.
//
// read_file_header() and read_section_headers() are the lenient layer under
// parse(): they read fields as they stand, in the byte order of the reader
// they are given, and judge nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/section_role.h"
#include "velk/base/bytes.h"

namespace velk::elf {

inline constexpr std::uint32_t kPtLoad = 1;
inline constexpr std::uint32_t kPtDynamic = 2;
inline constexpr std::uint32_t kPtGnuStack = 0x6474e551;
inline constexpr std::uint32_t kPfX = 1;
inline constexpr std::uint32_t kShtNobits = 8;
inline constexpr std::uint64_t kShfCompressed = 0x800;

struct ProgramHeader {
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint64_t offset = 0;
  std::uint64_t vaddr = 0;
  std::uint64_t filesz = 0;
};

struct SectionHeader {
  std::string_view name;  // empty when the name table cannot be read
  std::uint32_t name_offset = 0;  // sh_name, into the section name table
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t addr = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
  std::uint64_t entsize = 0;
};

// A section that takes no room in the file (SHT_NOBITS: .bss, and every
// allocated section of a separate debug file): its offset and size say
// nothing about the bytes found there.
inline bool occupies_no_file_bytes(const SectionHeader& s) { return s.type == kShtNobits; }

// A section that holds compressed debug information: SHF_COMPRESSED, the
// xz-compressed symbol table ".gnu_debugdata", or an old-style ".zdebug*"
// section. Its high entropy is that of the compression, not of code.
inline bool holds_compressed_debug(const SectionHeader& s) {
  return (s.flags & kShfCompressed) != 0 || s.name == ".gnu_debugdata" || s.name.starts_with(".zdebug");
}

inline constexpr std::uint64_t kShfWrite = 0x1;
inline constexpr std::uint64_t kShfExecInstr = 0x4;

// The role of a section: SHF_EXECINSTR holds code whatever its name or type;
// the others by the type and name tables in elf_image.cpp (hash, symbol,
// string, version and relocation tables, notes, the dynamic section, unwind,
// debug and compressed debug data are tables), else data.
bin::SectionRole section_role(const SectionHeader& s);

struct Symbol {
  std::string_view name;
  bool defined = false;  // false: an import the loader must resolve
};

struct Image {
  bool is64 = false;
  bool little_endian = true;
  std::uint64_t shoff = 0;
  std::uint16_t shentsize = 0;
  std::uint16_t shnum = 0;
  std::vector<ProgramHeader> program_headers;
  std::vector<SectionHeader> sections;
  bool has_dynamic = false;
  std::vector<std::string_view> needed;  // DT_NEEDED names, in order
  std::vector<Symbol> dynamic_symbols;
  // Tables read from the file past the bytes in memory; section names may
  // point into them.
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> file_tables;
};

struct OtherKind {};
struct ParseError {
  std::string text;
};
using ParseResult = std::variant<Image, OtherKind, ParseError>;

inline constexpr std::size_t kMaxNeeded = 1024;
inline constexpr std::size_t kMaxNameLength = 4096;
inline constexpr std::uint64_t kMaxTableRead = 4194304;

// The file header's table fields, laid out as 64-bit when EI_CLASS is 2 and
// as 32-bit otherwise; a field past the buffer reads as 0.
struct FileHeader {
  bool is64 = false;
  std::uint64_t phoff = 0;
  std::uint64_t shoff = 0;
  std::uint16_t phentsize = 0;
  std::uint16_t phnum = 0;
  std::uint16_t shentsize = 0;
  std::uint16_t shnum = 0;
  std::uint16_t shstrndx = 0;
};

FileHeader read_file_header(const bin::Reader& r);

// The declared section header entries, `shentsize` bytes apart from `shoff`,
// in order up to the first one not whole in the buffer. Each entry's fields
// are read at their fixed places (a field past the buffer reads as 0); names
// are left empty.
std::vector<SectionHeader> read_section_headers(const bin::Reader& r, const FileHeader& header);

// Names the sections from the section name table at index `shstrndx` (or,
// for SHN_XINDEX, the index in section 0's link), as far as that table lies
// in the buffer; names that cannot be read stay empty.
void name_section_headers(const bin::Reader& r, std::vector<SectionHeader>& sections, std::uint32_t shstrndx);

ParseResult parse(bin::Bytes bytes);
ParseResult parse(const bin::FileBytes& file);

}  // namespace velk::elf

// Tiny PE, ELF and Mach-O images built byte by byte for the scanner tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/base/bytes.h"

namespace velk::testimg {

using Buf = std::vector<std::uint8_t>;

// Writes the low n bytes of v at off, least significant first unless big is set: put(b, 0,
// 0xCAFEBABE, 4, true) stores CA FE BA BE. The buffer grows to fit and new bytes start as zero, so
// builders can write a single zero at a record's last byte to fix its length.
inline void put(Buf& b, std::size_t off, std::uint64_t v, unsigned n, bool big = false) {
  if (b.size() < off + n) b.resize(off + n);
  for (unsigned i = 0; i < n; ++i) {
    const unsigned shift = 8 * (big ? n - 1 - i : i);
    // Shifting a 64-bit value by 64 or more is undefined, so bytes past the eighth are written as
    // zero; build_elf() needs this for its 16-byte DT_NULL entry.
    b[off + i] = shift < 64 ? static_cast<std::uint8_t>(v >> shift) : 0;
  }
}
// Adds no terminator: callers that need one push a zero themselves or write into space that is
// already zeroed.
inline void put_bytes(Buf& b, std::size_t off, std::string_view s) {
  if (b.size() < off + s.size()) b.resize(off + s.size());
  std::memcpy(b.data() + off, s.data(), s.size());
}
inline void append(Buf& b, const Buf& more) { b.insert(b.end(), more.begin(), more.end()); }
// The alignment is a divisor here and must not be zero.
inline void pad_to(Buf& b, std::size_t align) {
  while (b.size() % align != 0) b.push_back(0);
}

// n bytes cycling through all 256 values: entropy exactly 8 when n is a
// multiple of 256.
inline Buf cyclic(std::size_t n, unsigned values = 256) {
  Buf b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % values);
  return b;
}
inline Buf filled(std::size_t n, std::uint8_t v = 0x90) { return Buf(n, v); }

// A file of `size` bytes (the start of `whole`; zeros past its end) of which
// only the first `head` bytes are in memory, as the engine hands a file to the
// structural pass: file() reads what lies past them from `whole` and records
// each read (offset, length) in `reads`; with `fail_reads` every read fails.
struct PartlyInMemory {
  Buf whole;
  std::uint64_t size = 0;
  std::size_t head = 0;
  bool fail_reads = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;

  // The read function captures this, so the struct must stay alive and in place for as long as the
  // returned value may read.
  bin::FileBytes file() {
    // Taking the smallest of the three keeps the in-memory part within the declared size even when
    // head or whole is larger.
    const std::size_t in_memory = std::min<std::size_t>({head, whole.size(), static_cast<std::size_t>(size)});
    return bin::FileBytes{bin::Bytes(whole.data(), in_memory), size, [this](std::uint64_t off, std::span<std::uint8_t> out) {
                            // Recorded before the checks, so refused reads are counted too and an
                            // empty list proves that nothing was asked for.
                            reads.emplace_back(off, out.size());
                            if (fail_reads || off + out.size() > size) return false;
                            for (std::size_t i = 0; i < out.size(); ++i) {
                              out[i] = off + i < whole.size() ? whole[static_cast<std::size_t>(off + i)] : 0;
                            }
                            return true;
                          }};
  }
  std::uint64_t bytes_read() const {
    std::uint64_t n = 0;
    for (const auto& r : reads) n += r.second;
    return n;
  }
};

// ---------------------------------------------------------------- PE
struct PeSection {
  std::string name;  // up to 8 raw bytes
  std::uint32_t characteristics = 0x60000020;  // code, execute, read
  Buf data = filled(512);
  // The raw overrides change the section header alone; the data stays where build_pe() puts it, so
  // header and contents can be made to disagree.
  std::optional<std::uint32_t> raw_size;     // default: data size
  std::optional<std::uint32_t> raw_pointer;  // default: where the data is placed
  std::optional<std::uint32_t> virtual_size;
};

struct PeImport {
  std::string dll;
  std::vector<std::string> functions;
};

struct PeSpec {
  bool pe32_plus = false;
  // Zero keeps the magic that matches pe32_plus. Another value replaces just that word, while the
  // layout still follows pe32_plus.
  std::uint16_t magic_override = 0;
  std::uint16_t dll_characteristics = 0x0140;  // dynamic base + NX
  std::uint32_t entry_point = 0x1000;
  std::vector<PeSection> sections = {PeSection{".text"}};
  std::vector<PeImport> imports;  // placed in a final ".idata" section
  // Address and size, copied unchanged into the TLS directory entry; no TLS data is built for
  // them.
  std::pair<std::uint32_t, std::uint32_t> tls{0, 0};
  bool certificate = false;  // a 16-byte attribute certificate after the sections
  std::size_t overlay = 0;
};

// The DOS header takes 64 bytes and the NT headers follow at once. A 4-byte signature and a
// 20-byte file header then put the optional header at 64 + 24 = 88.
inline constexpr std::size_t kPeNt = 0x40;
inline constexpr std::size_t kPeOpt = kPeNt + 24;

// Lays out the descriptors, then for each library its thunks, its hint and name entries and its
// own name. Stored addresses are va plus the offset in this buffer, so va must be the section's
// final address. With va 0x2000 and one 32-bit import "ab", the descriptors take 40 bytes, the
// thunks 8, the hint entry lands at 0x2030 and the library name at 0x2036.
inline Buf build_idata(const std::vector<PeImport>& imports, std::uint32_t va, bool wide) {
  const std::size_t thunk = wide ? 8 : 4;
  // The extra descriptor stays zero and ends the list.
  Buf b((imports.size() + 1) * 20, 0);
  for (std::size_t i = 0; i < imports.size(); ++i) {
    const std::size_t ilt = b.size();
    // The thunks are reserved before the names because each one needs the offset of a name entry
    // appended later. The extra zero thunk ends the list.
    b.resize(ilt + (imports[i].functions.size() + 1) * thunk, 0);
    for (std::size_t f = 0; f < imports[i].functions.size(); ++f) {
      const std::size_t hint = b.size();
      put(b, hint, 0, 2);
      put_bytes(b, hint + 2, imports[i].functions[f]);
      b.push_back(0);
      pad_to(b, 2);
      put(b, ilt + f * thunk, va + hint, static_cast<unsigned>(thunk));
    }
    const std::size_t name = b.size();
    put_bytes(b, name, imports[i].dll);
    b.push_back(0);
    pad_to(b, 4);
    put(b, i * 20 + 0, va + ilt, 4);    // import lookup table
    put(b, i * 20 + 12, va + name, 4);  // dll name
    put(b, i * 20 + 16, va + ilt, 4);   // address table (same thunks)
  }
  return b;
}

// The spec is taken by value because the import section is added to it and filled in here. Header
// fields that are not written, such as the section alignment and the image size, stay zero.
inline Buf build_pe(PeSpec spec) {
  const bool wide = spec.pe32_plus;
  const std::size_t opt_size = wide ? 240 : 224;
  if (!spec.imports.empty()) {
    // Left empty for now: its contents hold addresses that are known only once the sections before
    // it have been placed.
    PeSection idata{".idata", 0xC0000040, {}};
    spec.sections.push_back(idata);
  }
  const std::size_t table = kPeOpt + opt_size;
  // Rounds the headers up to 512 bytes: one section in a 32-bit image ends at 88 + 224 + 40 = 352,
  // so its data starts at 512.
  const std::size_t headers = (table + 40 * spec.sections.size() + 0x1FF) & ~std::size_t{0x1FF};
  Buf b(headers, 0);
  put_bytes(b, 0, "MZ");
  put(b, 60, kPeNt, 4);
  put_bytes(b, kPeNt, std::string_view("PE\0\0", 4));
  put(b, kPeNt + 4, wide ? 0x8664 : 0x14C, 2);
  put(b, kPeNt + 6, spec.sections.size(), 2);
  put(b, kPeNt + 20, opt_size, 2);
  put(b, kPeOpt, spec.magic_override ? spec.magic_override : (wide ? 0x20B : 0x10B), 2);
  put(b, kPeOpt + 16, spec.entry_point, 4);
  put(b, kPeOpt + 60, headers, 4);
  put(b, kPeOpt + 70, spec.dll_characteristics, 2);
  // The directories end the optional header, and the word just before them holds their count, 16.
  // Each entry is 8 bytes: index 1 is imports, 4 the certificate, 9 TLS.
  const std::size_t dirs = kPeOpt + (wide ? 112 : 96);
  put(b, dirs - 4, 16, 4);
  put(b, dirs + 8 * 9, spec.tls.first, 4);
  put(b, dirs + 8 * 9 + 4, spec.tls.second, 4);
  std::uint32_t next_va = 0x1000;  // sections a page apart, or further when a section is larger
  for (std::size_t i = 0; i < spec.sections.size(); ++i) {
    PeSection& s = spec.sections[i];
    const std::uint32_t va = next_va;
    // The position and the non-empty imports are checked as well as the name, so a caller's own
    // ".idata" section keeps its data.
    if (s.name == ".idata" && i + 1 == spec.sections.size() && !spec.imports.empty()) {
      s.data = build_idata(spec.imports, va, wide);
      put(b, dirs + 8 * 1, va, 4);
      put(b, dirs + 8 * 1 + 4, s.data.size(), 4);
    }
    const std::size_t at = table + 40 * i;
    // The field is 8 bytes in a zeroed table: shorter names end up zero-padded and longer ones are
    // cut before they can reach the size field.
    put_bytes(b, at, s.name.substr(0, 8));
    pad_to(b, 1);
    const std::size_t raw = b.size();
    append(b, s.data);
    const std::uint32_t vsize = s.virtual_size.value_or(static_cast<std::uint32_t>(s.data.size()));
    // Rounds up to whole pages, with one page as the minimum so that empty sections still get
    // distinct addresses. A size of 0x1234 moves the next section 0x2000 further on. A
    // virtual_size override therefore shifts the later sections too.
    next_va = va + std::max<std::uint32_t>(0x1000, (vsize + 0xFFF) & ~0xFFFu);
    put(b, at + 8, vsize, 4);
    put(b, at + 12, va, 4);
    put(b, at + 16, s.raw_size.value_or(static_cast<std::uint32_t>(s.data.size())), 4);
    put(b, at + 20, s.raw_pointer.value_or(static_cast<std::uint32_t>(raw)), 4);
    put(b, at + 36, s.characteristics, 4);
  }
  if (spec.certificate) {
    const std::size_t at = b.size();
    put(b, at, 16, 4);
    put(b, at + 4, 0x0200, 2);
    put(b, at + 6, 0x0002, 2);
    // Extends the certificate to the 16 bytes its length field declares.
    put(b, at + 15, 0, 1);
    // Unlike the other directories, this one holds a file offset, not a virtual address.
    put(b, dirs + 8 * 4, at, 4);
    put(b, dirs + 8 * 4 + 4, 16, 4);
  }
  append(b, filled(spec.overlay, 0));
  return b;
}

// ---------------------------------------------------------------- ELF
// A 64-bit little-endian ELF: header, program headers, segment data, section
// data, then the section header table (with .shstrtab last).
struct ElfSegment {
  std::uint32_t type = 1;  // PT_LOAD
  std::uint32_t flags = 5;  // R + X
  Buf data;
  // Replaces the offset in the program header, and the addresses derived from it, without moving
  // the data.
  std::optional<std::uint64_t> offset_override;
};

struct ElfSection {
  std::string name;
  std::uint32_t type = 1;  // PROGBITS
  Buf data;
  std::uint32_t link = 0;
  std::uint64_t entsize = 0;
  std::uint64_t flags = 0;
};

struct ElfSpec {
  std::vector<ElfSegment> segments = {ElfSegment{1, 5, filled(256)}};
  std::vector<ElfSection> sections = {ElfSection{".text", 1, filled(16)}};
  std::vector<std::string> needed;
  std::vector<std::pair<std::string, bool>> dynamic_symbols;  // name, defined
  bool section_headers = true;
};

// Segment and section offsets are gathered while data is appended, and the headers are filled in
// afterwards, since a PT_DYNAMIC header needs the place of a section written after the segments.
inline Buf build_elf(ElfSpec spec) {
  // Dynamic linking pieces become sections (and a PT_DYNAMIC segment).
  const bool dynamic = !spec.needed.empty() || !spec.dynamic_symbols.empty();
  if (dynamic) {
    // Offset 0 must be the empty string, so the table begins with a zero byte.
    Buf dynstr(1, 0);
    auto add_str = [&](const std::string& s) {
      const std::size_t at = dynstr.size();
      put_bytes(dynstr, at, s);
      dynstr.push_back(0);
      return at;
    };
    // Symbol 0 is the reserved null symbol, 24 zero bytes.
    Buf dynsym(24, 0);
    for (auto& [name, defined] : spec.dynamic_symbols) {
      const std::size_t at = dynsym.size();
      dynsym.resize(at + 24, 0);
      put(dynsym, at, add_str(name), 4);
      put(dynsym, at + 4, 0x12, 1);
      // Section index 0 marks the symbol as undefined, that is, imported; defined ones name
      // section 1.
      put(dynsym, at + 6, defined ? 1 : 0, 2);
    }
    Buf dyn;
    for (auto& lib : spec.needed) {
      const std::size_t at = dyn.size();
      put(dyn, at, 1, 8);
      put(dyn, at + 8, add_str(lib), 8);
    }
    put(dyn, dyn.size(), 0, 16);  // DT_NULL
    // With the default single .text this gives 2: null is 0, .text 1 and .dynstr 2. It holds only
    // while .dynstr is the first section added below.
    const std::uint32_t base = static_cast<std::uint32_t>(spec.sections.size()) + 1;  // index after the null section
    // Copied only now, because both loops above add strings to it.
    spec.sections.push_back(ElfSection{".dynstr", 3, dynstr});
    spec.sections.push_back(ElfSection{".dynsym", 11, dynsym, base, 24});
    // Must stay the last section in the spec: the PT_DYNAMIC header below takes its place and size
    // from the last one.
    spec.sections.push_back(ElfSection{".dynamic", 6, dyn, base, 16});
    spec.segments.push_back(ElfSegment{2, 6, {}});  // PT_DYNAMIC, pointed at .dynamic below
  }
  Buf b(64, 0);
  put_bytes(b, 0, "\x7F" "ELF");
  put(b, 4, 2, 1);
  put(b, 5, 1, 1);
  put(b, 6, 1, 1);
  put(b, 16, 3, 2);  // ET_DYN
  put(b, 18, 62, 2);
  put(b, 0x20, 64, 8);
  put(b, 0x34, 64, 2);
  put(b, 0x36, 56, 2);
  put(b, 0x38, spec.segments.size(), 2);
  b.resize(64 + 56 * spec.segments.size(), 0);
  std::vector<std::uint64_t> seg_off;
  for (auto& s : spec.segments) {
    seg_off.push_back(b.size());
    append(b, s.data);
  }
  std::vector<std::uint64_t> sec_off;
  Buf shstr(1, 0);
  std::vector<std::size_t> sec_name;
  for (auto& s : spec.sections) {
    pad_to(b, 8);
    sec_off.push_back(b.size());
    append(b, s.data);
    sec_name.push_back(shstr.size());
    put_bytes(shstr, shstr.size(), s.name);
    shstr.push_back(0);
  }
  const std::size_t shstr_name = shstr.size();
  // The table holds its own name too, so it has to be complete before it is appended.
  put_bytes(shstr, shstr.size(), ".shstrtab");
  shstr.push_back(0);
  const std::size_t shstr_off = b.size();
  append(b, shstr);
  for (std::size_t i = 0; i < spec.segments.size(); ++i) {
    const std::size_t at = 64 + 56 * i;
    ElfSegment& s = spec.segments[i];
    std::uint64_t off = s.offset_override.value_or(seg_off[i]);
    std::uint64_t size = s.data.size();
    // Applies to every segment of type 2 when there is dynamic data, and wins over
    // offset_override.
    if (s.type == 2 && dynamic) {
      off = sec_off[spec.sections.size() - 1];
      size = spec.sections.back().data.size();
    }
    put(b, at, s.type, 4);
    put(b, at + 4, s.flags, 4);
    put(b, at + 8, off, 8);
    // Addresses are the file offset plus 0x10000, so one can be worked out from the other.
    put(b, at + 16, 0x10000 + off, 8);
    put(b, at + 24, 0x10000 + off, 8);
    put(b, at + 32, size, 8);
    put(b, at + 40, size, 8);
  }
  // Without the headers, the section data and names are still in the file, but the table offset,
  // count and name index in the ELF header stay zero.
  if (spec.section_headers) {
    pad_to(b, 8);
    const std::size_t shoff = b.size();
    // Two more than the spec lists: the null entry at index 0, left zeroed, and .shstrtab at the
    // end, whose index goes to 0x3E.
    const std::size_t count = spec.sections.size() + 2;
    b.resize(shoff + 64 * count, 0);
    for (std::size_t i = 0; i < spec.sections.size(); ++i) {
      const std::size_t at = shoff + 64 * (i + 1);
      put(b, at, sec_name[i], 4);
      put(b, at + 4, spec.sections[i].type, 4);
      put(b, at + 8, spec.sections[i].flags, 8);
      put(b, at + 24, sec_off[i], 8);
      put(b, at + 32, spec.sections[i].data.size(), 8);
      put(b, at + 40, spec.sections[i].link, 4);
      put(b, at + 56, spec.sections[i].entsize, 8);
    }
    const std::size_t at = shoff + 64 * (count - 1);
    put(b, at, shstr_name, 4);
    put(b, at + 4, 3, 4);
    put(b, at + 24, shstr_off, 8);
    put(b, at + 32, shstr.size(), 8);
    put(b, 0x28, shoff, 8);
    put(b, 0x3A, 64, 2);
    put(b, 0x3C, count, 2);
    put(b, 0x3E, count - 1, 2);
  }
  return b;
}

// ---------------------------------------------------------------- Mach-O
struct MachoSegment {
  std::string name;
  Buf data;
  std::uint32_t initprot = 5;  // R + X
  std::uint32_t maxprot = 5;
  // Changes the offset in the command only; the data still follows the commands in order.
  std::optional<std::uint64_t> fileoff_override;
};

struct MachoSpec {
  bool is64 = true;
  std::vector<MachoSegment> segments;
  std::vector<std::pair<std::uint32_t, std::string>> dylibs;  // command, name
  bool code_signature = false;
  // The flag picks the command regardless of is64, so a 64-bit command can be put in a 32-bit
  // image and the reverse.
  std::vector<std::pair<bool, std::uint32_t>> encryption;  // 64-bit command?, cryptid
};

// Builds the load commands in a separate buffer first, because the segments' file offsets depend
// on their total size. The segment commands are then patched in place as their data is appended;
// their memory addresses and sizes stay zero.
inline Buf build_macho(const MachoSpec& spec) {
  Buf cmds;
  std::vector<std::size_t> seg_at;
  const std::size_t seg_size = spec.is64 ? 72 : 56;
  for (const auto& s : spec.segments) {
    const std::size_t at = cmds.size();
    seg_at.push_back(at);
    cmds.resize(at + seg_size, 0);
    put(cmds, at, spec.is64 ? 0x19 : 0x1, 4);
    put(cmds, at + 4, seg_size, 4);
    put_bytes(cmds, at + 8, s.name.substr(0, 16));
    cmds.resize(at + seg_size, 0);
  }
  for (const auto& [cmd, name] : spec.dylibs) {
    const std::size_t at = cmds.size();
    // Room for the 24-byte fixed part, the name and its terminator, rounded up to 8: a
    // 10-character name gives 35, so 40.
    const std::size_t size = (24 + name.size() + 1 + 7) & ~std::size_t{7};
    cmds.resize(at + size, 0);
    put(cmds, at, cmd, 4);
    put(cmds, at + 4, size, 4);
    put(cmds, at + 8, 24, 4);
    put_bytes(cmds, at + 24, name);
  }
  if (spec.code_signature) {
    const std::size_t at = cmds.size();
    put(cmds, at, 0x1D, 4);
    put(cmds, at + 4, 16, 4);
    // Extends the command to its 16 declared bytes; the signature's offset and size stay zero.
    put(cmds, at + 15, 0, 1);
  }
  for (const auto& [wide, cryptid] : spec.encryption) {
    const std::size_t at = cmds.size();
    const std::size_t size = wide ? 24 : 20;
    cmds.resize(at + size, 0);
    put(cmds, at, wide ? 0x2C : 0x21, 4);
    put(cmds, at + 4, size, 4);
    put(cmds, at + 16, cryptid, 4);
  }
  const std::size_t header = spec.is64 ? 32 : 28;
  Buf b(header, 0);
  put(b, 0, spec.is64 ? 0xFEEDFACF : 0xFEEDFACE, 4);
  put(b, 4, spec.is64 ? 0x01000007 : 7, 4);
  put(b, 12, 2, 4);  // MH_EXECUTE
  std::size_t ncmds = spec.segments.size() + spec.dylibs.size() + (spec.code_signature ? 1 : 0) + spec.encryption.size();
  put(b, 16, ncmds, 4);
  put(b, 20, cmds.size(), 4);
  append(b, cmds);
  for (std::size_t i = 0; i < spec.segments.size(); ++i) {
    const auto& s = spec.segments[i];
    const std::size_t off = b.size();
    append(b, s.data);
    // seg_at counts from the start of the commands, so the header size is added to reach the same
    // command in the file.
    const std::size_t at = header + seg_at[i];
    const std::uint64_t fileoff = s.fileoff_override.value_or(off);
    if (spec.is64) {
      put(b, at + 40, fileoff, 8);
      put(b, at + 48, s.data.size(), 8);
      // The file format puts maxprot before initprot, the reverse of the order in MachoSegment.
      put(b, at + 56, s.maxprot, 4);
      put(b, at + 60, s.initprot, 4);
    } else {
      put(b, at + 32, fileoff, 4);
      put(b, at + 36, s.data.size(), 4);
      put(b, at + 40, s.maxprot, 4);
      put(b, at + 44, s.initprot, 4);
    }
  }
  return b;
}

// A fat container (big-endian header) whose slices follow the table in order.
inline Buf build_fat(const std::vector<Buf>& slices) {
  // Processor types in the table are left zero. With two 100-byte slices the table ends at 48, the
  // first slice starts there, and the second starts at 160 after padding from 148.
  Buf b(8 + 20 * slices.size(), 0);
  put(b, 0, 0xCAFEBABE, 4, true);
  put(b, 4, slices.size(), 4, true);
  for (std::size_t i = 0; i < slices.size(); ++i) {
    pad_to(b, 16);
    put(b, 8 + 20 * i + 8, b.size(), 4, true);
    put(b, 8 + 20 * i + 12, slices[i].size(), 4, true);
    // The alignment is a power of two: 4 means 16, matching the padding above.
    put(b, 8 + 20 * i + 16, 4, 4, true);
    append(b, slices[i]);
  }
  return b;
}

}  // namespace velk::testimg

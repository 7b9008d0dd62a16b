/*
 * Reads the structure of a single Mach-O image, or the slice table of a fat container, from a
 * buffer. The first four bytes, taken as little-endian, choose the kind, the width and the byte
 * order of the later reads. parse() hands a single image to parse_image(), which walks the load
 * commands with a cursor kept inside the declared command area and collects segments, library
 * names and encryption ids. Slices of a fat container are listed but not opened. A foreign magic
 * gives OtherKind, a damaged structure ParseError.
 */
#include "formats/macho_image.h"

#include <cstring>

namespace velk::macho {
namespace {

using bin::Endian;
using bin::Reader;

std::uint32_t le32(bin::Bytes b) {
  // 0 matches none of the known magics, so a buffer too short for one is simply another kind of
  // file.
  if (b.size() < 4) return 0;
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

bool is_dylib_command(std::uint32_t cmd) {
  return cmd == kLcLoadDylib || cmd == kLcLoadWeakDylib || cmd == kLcReexportDylib || cmd == kLcLazyLoadDylib ||
         cmd == kLcLoadUpwardDylib;
}

Endian image_endian(std::uint32_t magic) {
  // The magic was read as little-endian, so a little-endian file shows the plain value; a
  // big-endian one starts FE ED FA CE and shows 0xCEFAEDFE.
  return (magic == 0xFEEDFACE || magic == 0xFEEDFACF) ? Endian::Little : Endian::Big;
}

// The 64-bit header has one more 4-byte field at its end, hence 32 instead of 28.
std::uint64_t header_size(std::uint32_t magic) { return magic == 0xFEEDFACF || magic == 0xCFFAEDFE ? 32 : 28; }

}  // namespace

bool is_macho_magic(std::uint32_t m) {
  return m == 0xFEEDFACE || m == 0xFEEDFACF || m == 0xCEFAEDFE || m == 0xCFFAEDFE;
}

bool is_fat_magic(std::uint32_t m) { return m == 0xCAFEBABE || m == 0xBEBAFECA; }

std::uint64_t commands_end(bin::Bytes start) {
  const std::uint32_t magic = le32(start);
  if (!is_macho_magic(magic)) return 0;
  const Reader r(start, image_endian(magic));
  // Widened before the addition, since a declared size near 4 GiB plus the header would wrap in 32
  // bits.
  return header_size(magic) + std::uint64_t{r.u32(20)};
}

ImageResult parse_image(bin::Bytes bytes) {
  const std::uint32_t magic = le32(bytes);
  if (!is_macho_magic(magic)) return OtherKind{};
  Image img;
  img.is64 = magic == 0xFEEDFACF || magic == 0xCFFAEDFE;
  const Reader r(bytes, image_endian(magic));
  const std::uint64_t header = header_size(magic);
  if (!r.has(0, header)) return ParseError{"mach-o header truncated"};
  const std::uint32_t ncmds = r.u32(16);
  const std::uint32_t sizeofcmds = r.u32(20);
  if (!r.has(header, sizeofcmds)) return ParseError{"load commands out of range"};
  const std::uint64_t end = header + sizeofcmds;
  std::uint64_t at = header;
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    // `at` never passes `end`, because each cmdsize is checked against what is left, so this
    // subtraction cannot wrap.
    if (end - at < 8) return ParseError{"load command out of range"};
    const std::uint32_t cmd = r.u32(at);
    const std::uint32_t cmdsize = r.u32(at + 4);
    // The 8 bytes are cmd and cmdsize themselves. A size of 0 would keep the cursor on the same
    // command for all of ncmds.
    if (cmdsize < 8) return ParseError{"load command size too small"};
    if (cmdsize > end - at) return ParseError{"load command out of range"};
    LoadCommand lc{cmd, 0};
    if (cmd == kLcSegment || cmd == kLcSegment64) {
      const bool wide = cmd == kLcSegment64;
      // The fixed parts of the two segment commands; the size check covers the fields read below.
      if (cmdsize < (wide ? 72u : 56u)) return ParseError{"segment command too small"};
      Segment seg;
      const auto* name = reinterpret_cast<const char*>(bytes.data() + at + 8);
      // A name that fills all 16 bytes has no NUL, so the length has to be bounded.
      seg.segname = std::string_view(name, strnlen(name, 16));
      if (wide) {
        seg.fileoff = r.u64(at + 40);
        seg.filesize = r.u64(at + 48);
        seg.maxprot = r.u32(at + 56);
        seg.initprot = r.u32(at + 60);
      } else {
        seg.fileoff = r.u32(at + 32);
        seg.filesize = r.u32(at + 36);
        seg.maxprot = r.u32(at + 40);
        seg.initprot = r.u32(at + 44);
      }
      img.segments.push_back(seg);
    } else if (cmd == kLcEncryptionInfo || cmd == kLcEncryptionInfo64) {
      if (cmdsize < 20) return ParseError{"encryption command too small"};
      lc.cryptid = r.u32(at + 16);
    } else if (is_dylib_command(cmd)) {
      if (cmdsize < 24) return ParseError{"dylib command too small"};
      const std::uint32_t name_off = r.u32(at + 8);
      // The offset counts from the start of the command, whose fixed part is 24 bytes. With
      // cmdsize 56 and offset 24, the name has at most 32 bytes.
      if (name_off < 24 || name_off >= cmdsize) return ParseError{"dylib name out of range"};
      const auto name = r.cstr(at + name_off, at + cmdsize, cmdsize);
      // A name that runs to the end of its command is taken as it stands.
      img.libraries.push_back(name ? *name
                                   : std::string_view(reinterpret_cast<const char*>(bytes.data() + at + name_off),
                                                      cmdsize - name_off));
    }
    img.commands.push_back(lc);
    at += cmdsize;
  }
  return img;
}

ParseResult parse(bin::Bytes bytes) {
  const std::uint32_t magic = le32(bytes);
  if (is_macho_magic(magic)) {
    ImageResult single = parse_image(bytes);
    // ImageResult and ParseResult are different variants, so each alternative is moved over by
    // hand.
    if (auto* img = std::get_if<Image>(&single)) return std::move(*img);
    if (auto* e = std::get_if<ParseError>(&single)) return std::move(*e);
    return OtherKind{};
  }
  if (!is_fat_magic(magic)) return OtherKind{};
  // 0xBEBAFECA read little-endian is the usual big-endian fat header.
  const Reader r(bytes, magic == 0xBEBAFECA ? Endian::Big : Endian::Little);
  if (!r.has(0, 8)) return ParseError{"fat header truncated"};
  const std::uint32_t count = r.u32(4);
  if (count > kMaxFatArches) return ParseError{"too many fat architectures"};
  // Each entry is 20 bytes after the 8-byte header: 2 slices need 48 bytes in all.
  if (!r.has(8, 20ULL * count)) return ParseError{"fat architecture table out of range"};
  Fat fat;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = 8 + 20ULL * i;
    // The first 8 bytes of an entry, the cpu type and subtype, are skipped.
    fat.arches.push_back(FatArch{r.u32(at + 8), r.u32(at + 12)});
  }
  return fat;
}

}  // namespace velk::macho

// Bounded reader of Mach-O images (32/64-bit, either byte order) and fat
// containers: the header, load commands, segments, linked libraries and the
// fat slice table. Names point into the caller's buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velk/base/bytes.h"

namespace velk::macho {

inline constexpr std::uint32_t kLcSegment = 0x1;
inline constexpr std::uint32_t kLcLoadDylib = 0xC;
inline constexpr std::uint32_t kLcSegment64 = 0x19;
inline constexpr std::uint32_t kLcCodeSignature = 0x1D;
inline constexpr std::uint32_t kLcLazyLoadDylib = 0x20;
inline constexpr std::uint32_t kLcEncryptionInfo = 0x21;
inline constexpr std::uint32_t kLcEncryptionInfo64 = 0x2C;
inline constexpr std::uint32_t kLcLoadWeakDylib = 0x80000018;
inline constexpr std::uint32_t kLcReexportDylib = 0x8000001F;
inline constexpr std::uint32_t kLcLoadUpwardDylib = 0x80000023;

struct LoadCommand {
  std::uint32_t cmd = 0;
  std::uint32_t cryptid = 0;  // encryption commands only
};

struct Segment {
  std::string_view segname;  // raw bytes up to the first NUL (at most 16)
  std::uint64_t fileoff = 0;
  std::uint64_t filesize = 0;
  std::uint32_t maxprot = 0;
  std::uint32_t initprot = 0;
};

struct Image {
  bool is64 = false;
  std::vector<LoadCommand> commands;
  std::vector<Segment> segments;
  std::vector<std::string_view> libraries;  // names of the linked libraries, in order
};

// One slice of a fat container, as recorded in its table.
struct FatArch {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct Fat {
  std::vector<FatArch> arches;
};

struct OtherKind {};
struct ParseError {
  std::string text;
};

using ImageResult = std::variant<Image, OtherKind, ParseError>;
using ParseResult = std::variant<Image, Fat, OtherKind, ParseError>;

// Real fat files hold a handful of slices; a larger table is refused.
inline constexpr std::uint32_t kMaxFatArches = 64;

bool is_macho_magic(std::uint32_t le_magic);
bool is_fat_magic(std::uint32_t le_magic);

// The bytes a single image's header and load commands take, as its first
// bytes (at least the 32 of a header) declare them; 0 when they do not
// begin a Mach-O header.
std::uint64_t commands_end(bin::Bytes start);

// A single Mach-O image (a fat magic is OtherKind here).
ImageResult parse_image(bin::Bytes bytes);
// A single image or a fat container.
ParseResult parse(bin::Bytes bytes);

}  // namespace velk::macho

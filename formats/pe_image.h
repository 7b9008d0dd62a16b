// Bounded reader of PE/COFF images: headers, section table, data directories,
// the import table and the attribute certificate table.
//
// read_headers() is the lenient layer under parse(): it reads the file header
// and as much of the section table as the buffer holds, and judges nothing
// else. parse() adds the optional header, imports and certificates, and fails
// where the image cannot be read whole.
//
// Section contents are not checked here: a section whose raw data lies outside
// the buffer is the scanner's finding, not a parse failure. Names point into
// the caller's buffer, which must outlive the image.
//
// An image of which only the start is in memory (bin::FileBytes) is read the
// same way; the import table, its thunks and its names are then read from
// the file where they lie past the bytes in memory, in pieces of at most
// kImportPiece bytes and kMaxImportRead bytes in all, kept by the image.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/section_role.h"
#include "velk/base/bytes.h"

namespace velk::pe {

inline constexpr std::size_t kDirImport = 1;
inline constexpr std::size_t kDirCertificate = 4;
inline constexpr std::size_t kDirTls = 9;

struct Section {
  std::array<std::uint8_t, 8> name{};
  std::uint32_t virtual_size = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t size_of_raw_data = 0;
  std::uint32_t pointer_to_raw_data = 0;
  std::uint32_t characteristics = 0;
};

inline constexpr std::uint32_t kScnCntCode = 0x00000020;
inline constexpr std::uint32_t kScnMemExecute = 0x20000000;
inline constexpr std::uint32_t kScnMemWrite = 0x80000000;

// The role of a section: an executable one (or one flagged as code) holds
// code whatever its name; the others by the name table in pe_image.cpp
// (resources, relocations, import, export, exception and debug data are
// tables), else data.
bin::SectionRole section_role(const Section& s);

struct DataDirectory {
  std::uint32_t address = 0;  // an RVA; a file offset for the certificate table
  std::uint32_t size = 0;
};

struct Import {
  std::string_view dll;
  std::string_view function;  // imports by ordinal are not listed
};

struct OptionalHeader {
  bool pe32_plus = false;
  std::uint32_t entry_point = 0;
  std::uint32_t size_of_headers = 0;
  std::uint16_t dll_characteristics = 0;
  std::vector<DataDirectory> directories;  // at most 16

  const DataDirectory* directory(std::size_t index) const {
    return index < directories.size() ? &directories[index] : nullptr;
  }
};

struct Image {
  std::uint16_t machine = 0;
  bool has_optional_header = false;
  OptionalHeader optional;
  std::vector<Section> sections;
  std::vector<Import> imports;
  std::size_t certificate_count = 0;
  // Pieces of the file read past the bytes in memory; import names may
  // point into them.
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> file_pieces;
};

// The DOS and file headers and the section table, as they stand.
struct Headers {
  std::uint64_t nt = 0;  // offset of the "PE\0\0" signature
  std::uint16_t machine = 0;
  std::uint16_t declared_sections = 0;
  std::uint16_t optional_size = 0;
  // The word at the start of the optional header, where its magic sits, when
  // that word lies in the buffer; read even when no optional header is declared.
  std::optional<std::uint16_t> optional_magic;
  // The declared section table entries that lie whole in the buffer, in order,
  // up to the first one that does not.
  std::vector<Section> sections;

  bool sections_truncated() const { return sections.size() < declared_sections; }
};

enum class HeaderError {
  DosHeaderTruncated,  // fewer than 64 bytes
  BadDosMagic,         // no "MZ"
  NtHeadersOutOfRange, // the signature and file header do not fit
  BadSignature,        // no "PE\0\0" where e_lfanew points
};

using HeadersResult = std::variant<Headers, HeaderError>;

// An MZ image whose optional header is neither PE32 nor PE32+.
struct OtherKind {};

struct ParseError {
  std::string text;
};

using ParseResult = std::variant<Image, OtherKind, ParseError>;

// Bounds on what one image may make the reader do.
inline constexpr std::size_t kMaxImportDescriptors = 4096;
inline constexpr std::size_t kMaxImportThunks = 65536;
inline constexpr std::size_t kMaxDllNameLength = 512;
inline constexpr std::size_t kMaxFunctionNameLength = 4096;
inline constexpr std::size_t kMaxCertificates = 1024;
inline constexpr std::uint64_t kImportPiece = 65536;
inline constexpr std::uint64_t kMaxImportRead = 4194304;

HeadersResult read_headers(bin::Bytes bytes);
ParseResult parse(bin::Bytes bytes);
ParseResult parse(const bin::FileBytes& file);

}  // namespace velk::pe

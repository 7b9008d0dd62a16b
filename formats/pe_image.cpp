/*
 * Parses PE files: headers, section table, data directories, named imports and a count of
 * attribute certificates. read_headers() is the lenient layer, which keeps whatever sections it
 * can read; parse() builds on it and turns gaps into errors. Imports are reached through RVAs,
 * which rva_to_offset() maps by the section table, so the sections must be in the image before
 * read_imports() runs. ImportBytes serves those reads from memory or from file pieces that the
 * image keeps alive for its names. section_role() sorts sections into code, tables and data.
 */
#include "formats/pe_image.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace velk::pe {
namespace {

using bin::in_range;
using bin::Reader;

ParseError fail(std::string text) { return ParseError{std::move(text)}; }

// File offset of an RVA: inside a section's raw data, or inside the headers.
std::optional<std::uint64_t> rva_to_offset(const Image& img, std::uint64_t rva, std::uint64_t file_size) {
  for (const Section& s : img.sections) {
    const std::uint64_t va = s.virtual_address;
    // Either size may be the larger one, so a section is taken to cover both.
    const std::uint64_t span = std::max(s.virtual_size, s.size_of_raw_data);
    // The order matters: the difference is only meaningful once rva is known not to lie below va.
    if (rva >= va && rva - va < span) {
      const std::uint64_t delta = rva - va;
      // Memory past the raw data is zero-filled and has no file bytes. With address 0x1000,
      // virtual size 0x3000, raw size 0x200 and raw pointer 0x400, RVA 0x1100 gives offset 0x500,
      // while 0x1200 gives nothing.
      if (delta >= s.size_of_raw_data) return std::nullopt;
      const std::uint64_t off = static_cast<std::uint64_t>(s.pointer_to_raw_data) + delta;
      if (off >= file_size) return std::nullopt;
      return off;
    }
  }
  // Headers are mapped at the image base unchanged, so there the RVA is the file offset.
  if (rva < img.optional.size_of_headers && rva < file_size) return rva;
  return std::nullopt;
}

// The file's bytes as the import reader sees them: the bytes in memory, and
// past them pieces read from the file and kept by the image. A piece starts
// where it is first needed and runs kImportPiece bytes (or to the end of the
// file); all pieces together stay within kMaxImportRead.
class ImportBytes {
 public:
  ImportBytes(const bin::FileBytes& file, Image& img) : file_(file), img_(img) {}

  std::uint64_t size() const { return file_.size; }
  bool exhausted() const { return exhausted_; }

  // The `len` bytes at `off`, or nothing when they are not all in the file
  // (or cannot be read).
  std::optional<Reader> at(std::uint64_t off, std::uint64_t len) {
    if (in_range(off, len, file_.head.size())) return Reader(file_.head.subspan(off, len));
    if (!file_.inside(off, len)) return std::nullopt;
    for (const Piece& p : pieces_) {
      // A piece serves the request only if it holds all of it; a range that straddles its end is
      // read anew as a piece of its own.
      if (off >= p.offset && in_range(off - p.offset, len, p.bytes->size())) {
        return Reader(bin::Bytes(p.bytes->data() + (off - p.offset), len));
      }
    }
    // inside() has passed, so size - off is at least len and the piece never runs past the end of
    // the file.
    const std::uint64_t want = std::max(len, std::min(kImportPiece, file_.size - off));
    // The first test refuses a single request larger than a piece, the second the one that would
    // go over the total. Either sets the flag that changes the error text in read_imports().
    if (want > kImportPiece || read_ > kMaxImportRead - want) {
      exhausted_ = true;
      return std::nullopt;
    }
    std::vector<std::uint8_t> buf;
    if (!file_.range(off, want, kImportPiece, buf)) return std::nullopt;
    read_ += want;
    auto kept = std::make_shared<const std::vector<std::uint8_t>>(std::move(buf));
    // The imports hold views into this buffer. Sharing it with the image keeps them valid after
    // this reader is gone.
    img_.file_pieces.push_back(kept);
    pieces_.push_back(Piece{off, kept});
    return Reader(bin::Bytes(kept->data(), len));
  }

  // A NUL-terminated text of at most `max_len` bytes at `off`.
  std::optional<std::string_view> cstr(std::uint64_t off, std::uint64_t max_len) {
    const Reader head(file_.head);
    if (auto in_head = head.cstr(off, head.size(), max_len)) return in_head;
    if (off >= file_.size) return std::nullopt;
    // One byte more than the text, for the NUL: a name of exactly max_len characters still has to
    // be seen to end.
    const std::uint64_t span = std::min(max_len + 1, file_.size - off);
    if (in_range(off, span, file_.head.size())) return std::nullopt;  // no NUL where it must be
    // A text that begins in memory and ends past it is read whole from the file, so that the view
    // is contiguous.
    const auto window = at(off, span);
    if (!window) return std::nullopt;
    return window->cstr(0, span, max_len);
  }

 private:
  struct Piece {
    std::uint64_t offset;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  };
  const bin::FileBytes& file_;
  Image& img_;
  std::vector<Piece> pieces_;
  std::uint64_t read_ = 0;
  bool exhausted_ = false;
};

std::optional<ParseError> read_imports(ImportBytes& file, Image& img) {
  const DataDirectory* dir = img.optional.directory(kDirImport);
  // An image without an import directory is valid and just has no imports.
  if (dir == nullptr || dir->address == 0) return std::nullopt;
  // Past the bounds of what may be read, the failure says so.
  auto out_of_range = [&](std::string text) { return fail(file.exhausted() ? "import table too large" : std::move(text)); };
  const auto table = rva_to_offset(img, dir->address, file.size());
  if (!table) return fail("import directory out of range");
  const std::uint64_t thunk_size = img.optional.pe32_plus ? 8 : 4;
  // The top bit of a thunk marks an import by number instead of by name.
  const std::uint64_t ordinal_flag = img.optional.pe32_plus ? (1ULL << 63) : (1ULL << 31);
  // Counted over all descriptors together, so many libraries with long lists share one limit.
  std::size_t thunks_seen = 0;
  for (std::size_t i = 0;; ++i) {
    if (i == kMaxImportDescriptors) return fail("too many import descriptors");
    const auto d = file.at(*table + 20 * i, 20);
    if (!d) return out_of_range("import descriptor out of range");
    const std::uint32_t original_first_thunk = d->u32(0);
    const std::uint32_t name_rva = d->u32(12);
    const std::uint32_t first_thunk = d->u32(16);
    // The table ends at an all-zero descriptor, not at a count. The time stamp and forwarder
    // fields are tested too, so a descriptor with only those set is not taken for the end.
    if (original_first_thunk == 0 && name_rva == 0 && first_thunk == 0 && d->u32(4) == 0 && d->u32(8) == 0) {
      break;
    }
    const auto name_off = rva_to_offset(img, name_rva, file.size());
    // RVA 0 would map to the start of the headers, so it is refused by itself.
    if (name_rva == 0 || !name_off) return fail("import name out of range");
    const auto dll = file.cstr(*name_off, kMaxDllNameLength);
    if (!dll) return out_of_range("import name unterminated");
    // The first list is preferred because a bound image may hold addresses instead of name
    // references in the second; the second serves when the first is absent.
    const std::uint32_t thunk_rva = original_first_thunk != 0 ? original_first_thunk : first_thunk;
    // With no thunk list there is nothing to record, and the library leaves no entry in imports.
    if (thunk_rva == 0) continue;
    const auto thunks = rva_to_offset(img, thunk_rva, file.size());
    if (!thunks) return fail("import thunks out of range");
    for (std::uint64_t t = *thunks;; t += thunk_size) {
      const auto thunk = file.at(t, thunk_size);
      if (!thunk) return out_of_range("import thunks out of range");
      const std::uint64_t v = thunk_size == 8 ? thunk->u64(0) : thunk->u32(0);
      if (v == 0) break;
      if (++thunks_seen > kMaxImportThunks) return fail("import table too large");
      // Imports by number count towards the limit above but are not recorded, as they have no
      // name.
      if ((v & ordinal_flag) != 0) continue;
      const auto hint = rva_to_offset(img, v & 0x7FFFFFFFULL, file.size());
      if (!hint) return fail("import hint/name out of range");
      // The name follows a 2-byte hint.
      const auto fn = file.cstr(*hint + 2, kMaxFunctionNameLength);
      if (!fn) return out_of_range("import function name unterminated");
      img.imports.push_back(Import{*dll, *fn});
    }
  }
  return std::nullopt;
}

// Attribute certificates are read when their table lies in the buffer; a
// table outside it leaves the count at 0 (the directory entry still counts
// as presence for the scanner).
void read_certificates(const Reader& r, Image& img) {
  const DataDirectory* dir = img.optional.directory(kDirCertificate);
  if (dir == nullptr || dir->address == 0 || dir->size == 0) return;
  // Unlike the other directories, this one holds a file offset, so it is not mapped through the
  // sections.
  if (!r.has(dir->address, dir->size)) return;
  std::uint64_t off = dir->address;
  const std::uint64_t end = off + dir->size;
  // Rounding up can carry off past end; the comparison then stops the loop before end - off is
  // computed.
  while (img.certificate_count < kMaxCertificates && off + 8 <= end) {
    const std::uint32_t length = r.u32(off);
    // The length includes its own 8-byte header, so the minimum also guarantees that the loop
    // moves on.
    if (length < 8 || length > end - off) break;
    ++img.certificate_count;
    // Entries start on 8-byte boundaries: a length of 21 moves off by 24.
    off += (static_cast<std::uint64_t>(length) + 7) & ~7ULL;
  }
}

}  // namespace

HeadersResult read_headers(bin::Bytes bytes) {
  const Reader r(bytes);
  if (r.size() < 64) return HeaderError::DosHeaderTruncated;
  if (r.u8(0) != 'M' || r.u8(1) != 'Z') return HeaderError::BadDosMagic;
  // The last field of the 64-byte DOS header gives the position of the PE signature.
  const std::uint64_t nt = r.u32(60);
  // 4 bytes of signature and 20 of file header.
  if (!r.has(nt, 24)) return HeaderError::NtHeadersOutOfRange;
  if (r.u8(nt) != 'P' || r.u8(nt + 1) != 'E' || r.u8(nt + 2) != 0 || r.u8(nt + 3) != 0) {
    return HeaderError::BadSignature;
  }
  Headers h;
  h.nt = nt;
  h.machine = r.u16(nt + 4);
  h.declared_sections = r.u16(nt + 6);
  h.optional_size = r.u16(nt + 20);
  const std::uint64_t opt = nt + 24;
  if (r.has(opt, 2)) h.optional_magic = r.u16(opt);

  // The section table follows the optional header at its declared size, whatever that header
  // really contains.
  const std::uint64_t table = opt + h.optional_size;
  const std::uint64_t room = table <= r.size() ? (r.size() - table) / 40 : 0;
  // Reserves no more than the buffer can hold: 65535 declared sections with 200 bytes left reserve
  // 5.
  h.sections.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(h.declared_sections, room)));
  for (std::uint64_t i = 0; i < h.declared_sections; ++i) {
    const std::uint64_t at = table + 40 * i;
    // A cut table is no error here; the sections read so far are kept, and parse() checks
    // sections_truncated().
    if (!r.has(at, 40)) break;
    Section s;
    for (std::size_t k = 0; k < 8; ++k) s.name[k] = r.u8(at + k);
    s.virtual_size = r.u32(at + 8);
    s.virtual_address = r.u32(at + 12);
    s.size_of_raw_data = r.u32(at + 16);
    s.pointer_to_raw_data = r.u32(at + 20);
    s.characteristics = r.u32(at + 36);
    h.sections.push_back(s);
  }
  return h;
}

// Treats the buffer as a whole file.
ParseResult parse(bin::Bytes bytes) { return parse(bin::FileBytes::of(bytes)); }

ParseResult parse(const bin::FileBytes& file) {
  const bin::Bytes bytes = file.head;
  HeadersResult read = read_headers(bytes);
  if (const auto* e = std::get_if<HeaderError>(&read)) {
    switch (*e) {
      case HeaderError::DosHeaderTruncated:
        return fail("file too small for a dos header");
      case HeaderError::BadDosMagic:
        return fail("bad dos magic");
      case HeaderError::NtHeadersOutOfRange:
        return fail("pe header out of range");
      case HeaderError::BadSignature:
        return fail("bad pe signature");
    }
  }
  Headers& h = std::get<Headers>(read);
  const Reader r(bytes);
  Image img;
  img.machine = h.machine;
  const std::uint16_t optional_size = h.optional_size;
  const std::uint64_t opt = h.nt + 24;

  // Without an optional header there are no directories, so imports and certificates are skipped
  // and the image holds just the machine and sections.
  if (optional_size != 0) {
    if (!r.has(opt, optional_size)) return fail("optional header out of range");
    if (optional_size < 2) return fail("optional header too small");
    const std::uint16_t magic = h.optional_magic.value_or(0);
    if (magic != 0x10B && magic != 0x20B) return OtherKind{};
    OptionalHeader& oh = img.optional;
    oh.pe32_plus = magic == 0x20B;
    // Size of the part before the directories; PE32+ is longer because several of its fields are 8
    // bytes wide.
    const std::uint64_t fixed = oh.pe32_plus ? 112 : 96;
    if (optional_size < fixed) return fail("optional header too small");
    oh.entry_point = r.u32(opt + 16);
    oh.size_of_headers = r.u32(opt + 60);
    oh.dll_characteristics = r.u16(opt + 70);
    const std::uint32_t declared = r.u32(opt + (oh.pe32_plus ? 108 : 92));
    const std::uint64_t room = (optional_size - fixed) / 8;
    // The least of the declared count, the 16 defined slots and what fits. A PE32 header of 224
    // bytes has room for (224 - 96) / 8 = 16.
    const std::uint64_t count = std::min<std::uint64_t>({declared, 16, room});
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = opt + fixed + 8 * i;
      oh.directories.push_back(DataDirectory{r.u32(at), r.u32(at + 4)});
    }
    img.has_optional_header = true;
  }

  // Checked after the optional header, so an unknown magic is reported as another kind even when
  // the section table is cut.
  if (h.sections_truncated()) return fail("section table out of range");
  // Has to come before the imports, since rva_to_offset() looks in img.sections.
  img.sections = std::move(h.sections);

  if (img.has_optional_header) {
    ImportBytes import_bytes(file, img);
    if (auto e = read_imports(import_bytes, img)) return *e;
    read_certificates(r, img);
  }
  return img;
}

// Non-executable sections whose bytes are tables, not program data.
// ".rsrc" holds icons, bitmaps and manifests (often compressed), ".reloc" the
// base relocations, ".edata", ".idata" and ".didat" the export, import and
// delay-import tables, ".pdata" and ".xdata" the exception unwind data, and
// ".debug*" and the long names ("/4": a string table offset, which images
// use only for DWARF sections) debug information.
constexpr std::string_view kTableNames[] = {".rsrc", ".reloc", ".edata", ".idata", ".didat", ".pdata", ".xdata", ".buildid"};
// Compared as prefixes, so "/19" is a table, while ".rsrc1" matches no exact name above and counts
// as data.
constexpr std::string_view kTablePrefixes[] = {".debug", "/"};

bin::SectionRole section_role(const Section& s) {
  // Flags go before names: a section called ".rsrc" that is executable counts as code.
  if ((s.characteristics & (kScnMemExecute | kScnCntCode)) != 0) {
    return (s.characteristics & kScnMemWrite) != 0 ? bin::SectionRole::WritableCode : bin::SectionRole::Code;
  }
  std::size_t n = 0;
  while (n < s.name.size() && s.name[n] != 0) ++n;
  // A name of 8 characters, such as ".buildid", fills the field without a NUL, so the length is
  // counted within the array.
  const std::string_view name(reinterpret_cast<const char*>(s.name.data()), n);
  for (const std::string_view t : kTableNames) {
    if (name == t) return bin::SectionRole::Table;
  }
  for (const std::string_view t : kTablePrefixes) {
    if (name.starts_with(t)) return bin::SectionRole::Table;
  }
  return bin::SectionRole::Data;
}

}  // namespace velk::pe

// Fuzz entry: the same bytes through every reader of formats/, the
// lenient header layers in both byte orders included.
#include <cstddef>
#include <cstdint>

#include "formats/elf_image.h"
#include "formats/macho_image.h"
#include "formats/pe_image.h"
#include "formats/tar.h"
#include "formats/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk;
  // One view serves each reader below, so the copies they work on share the same start and size.
  const bin::Bytes bytes(data, size);
  (void)pe::read_headers(bytes);
  (void)pe::parse(bytes);
  // A real file fixes one byte order; forcing both here sends the same section header offsets and
  // sizes through either decoding.
  for (const bin::Endian order : {bin::Endian::Little, bin::Endian::Big}) {
    const bin::Reader r(bytes, order);
    (void)elf::read_section_headers(r, elf::read_file_header(r));
  }
  (void)elf::parse(bytes);
  (void)macho::parse(bytes);

  (void)zip::find_end_record(bytes);
  (void)zip::read_zip64_locator(bytes);
  (void)zip::read_zip64_end_record(bytes);
  (void)zip::read_local_header(bytes);
  if (auto entry = zip::read_central_entry(bytes)) {
    // The extra field starts behind the fixed part, so the subspan is taken only once a central
    // entry was read.
    zip::apply_zip64_extra(*entry, bytes.subspan(zip::kCentralEntryBytes));
  }
  if (const auto header = tar::read_header(bytes)) (void)tar::data_blocks_bytes(header->size);
  (void)tar::is_zero_block(bytes);
  // libFuzzer expects 0; results are dropped because a crash or sanitizer report is what counts.
  return 0;
}

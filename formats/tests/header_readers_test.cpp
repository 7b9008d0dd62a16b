// The lenient header layer of the PE and ELF readers: what it reads of a
// damaged image, and how parse() judges the same bytes.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "formats/elf_image.h"
#include "formats/pe_image.h"
#include "formats/testing/image_builders.h"

namespace velk {
namespace {

using testimg::Buf;

bin::Bytes view(const Buf& b) { return bin::Bytes(b.data(), b.size()); }

std::string name_of(const pe::Section& s) {
  const auto* text = reinterpret_cast<const char*>(s.name.data());
  return std::string(text, strnlen(text, s.name.size()));
}

TEST(PeHeaders, EachHeaderFaultHasItsOwnAnswer) {
  Buf short_dos(63, 0);
  testimg::put_bytes(short_dos, 0, "MZ");
  Buf no_mz = testimg::build_pe({});
  no_mz[0] = 'Z';
  Buf far_nt = testimg::build_pe({});
  testimg::put(far_nt, 60, 0xFFFFFFF0u, 4);
  Buf no_signature = testimg::build_pe({});
  no_signature[testimg::kPeNt + 1] = 'X';
  const struct {
    Buf bytes;
    pe::HeaderError error;
  } cases[] = {{short_dos, pe::HeaderError::DosHeaderTruncated},
               {no_mz, pe::HeaderError::BadDosMagic},
               {far_nt, pe::HeaderError::NtHeadersOutOfRange},
               {no_signature, pe::HeaderError::BadSignature}};
  for (const auto& c : cases) {
    const pe::HeadersResult read = pe::read_headers(view(c.bytes));
    ASSERT_TRUE(std::holds_alternative<pe::HeaderError>(read));
    EXPECT_EQ(std::get<pe::HeaderError>(read), c.error);
  }
}

TEST(PeHeaders, SectionTableIsReadAsFarAsItFitsAndParseRefusesIt) {
  testimg::PeSpec spec;
  spec.sections = {testimg::PeSection{".text"}, testimg::PeSection{".data"}, testimg::PeSection{".rsrc"}};
  Buf img = testimg::build_pe(spec);
  img.resize(testimg::kPeOpt + 224 + 40 * 2 + 39);  // one byte short of the third entry

  const pe::Headers h = std::get<pe::Headers>(pe::read_headers(view(img)));
  EXPECT_EQ(h.machine, 0x14C);
  EXPECT_EQ(h.declared_sections, 3);
  ASSERT_EQ(h.sections.size(), 2u);
  EXPECT_EQ(name_of(h.sections[1]), ".data");
  EXPECT_TRUE(h.sections_truncated());
  EXPECT_EQ(h.optional_magic, 0x10B);
  EXPECT_EQ(std::get<pe::ParseError>(pe::parse(view(img))).text, "section table out of range");
}

TEST(PeHeaders, OptionalMagicIsReadWhereverTheWordLies) {
  // No optional header declared: the word after the file header still reads.
  Buf img = testimg::build_pe({});
  testimg::put(img, testimg::kPeNt + 20, 0, 2);
  EXPECT_EQ(std::get<pe::Headers>(pe::read_headers(view(img))).optional_magic, 0x10B);
  // Cut right after the file header: no word, and no room for the section.
  img.resize(testimg::kPeOpt + 1);
  const pe::Headers h = std::get<pe::Headers>(pe::read_headers(view(img)));
  EXPECT_FALSE(h.optional_magic.has_value());
  EXPECT_TRUE(h.sections.empty());
  EXPECT_TRUE(h.sections_truncated());
}

TEST(ElfHeaders, SectionEntriesUpToTheFirstNotWhole) {
  const Buf img = testimg::build_elf({});  // null, .text, .shstrtab
  const bin::Reader r(view(img));
  const elf::FileHeader h = elf::read_file_header(r);
  EXPECT_TRUE(h.is64);
  EXPECT_EQ(h.shnum, 3);
  const auto all = elf::read_section_headers(r, h);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].size, 16u);
  EXPECT_EQ(std::get<elf::Image>(elf::parse(view(img))).sections[1].name, ".text");

  // The table ends one byte early: the lenient layer lists the entries that
  // fit, parse() lists none and leaves the table to the scanner.
  const Buf cut(img.begin(), img.end() - 1);
  const bin::Reader rc(view(cut));
  EXPECT_EQ(elf::read_section_headers(rc, elf::read_file_header(rc)).size(), 2u);
  EXPECT_TRUE(std::get<elf::Image>(elf::parse(view(cut))).sections.empty());
}

// Only the start of the file in memory: the program and section header
// tables and the section name table are read from the file, nothing else.
TEST(ElfHeaders, TablesPastTheBytesInMemoryAreReadFromTheFile) {
  testimg::ElfSpec spec;
  spec.sections = {testimg::ElfSection{".text", 1, testimg::filled(4096), 0, 0, 0x6},
                   testimg::ElfSection{".zdebug_info", 1, testimg::filled(16)}};
  Buf img = testimg::build_elf(spec);
  // Move the program header table to the end of the file.
  const std::size_t phoff = img.size();
  img.insert(img.end(), img.begin() + 64, img.begin() + 64 + 56);
  testimg::put(img, 0x20, phoff, 8);
  testimg::PartlyInMemory file{img, img.size(), 64 + 56 + 1024};
  const auto parsed = elf::parse(file.file());
  ASSERT_TRUE(std::holds_alternative<elf::Image>(parsed));
  const elf::Image& image = std::get<elf::Image>(parsed);
  ASSERT_EQ(image.program_headers.size(), 1u);
  EXPECT_EQ(image.program_headers[0].type, elf::kPtLoad);
  ASSERT_EQ(image.sections.size(), 4u);
  EXPECT_EQ(image.sections[1].name, ".text");
  EXPECT_EQ(image.sections[1].flags, 0x6u);
  EXPECT_FALSE(elf::holds_compressed_debug(image.sections[1]));
  EXPECT_TRUE(elf::holds_compressed_debug(image.sections[2]));
  EXPECT_EQ(file.reads.size(), 3u);  // program headers, section headers, section names
  EXPECT_LT(file.bytes_read(), 512u);

  // A table that would end past the file is not read.
  testimg::PartlyInMemory cut{img, img.size() - 1, 64 + 56 + 1024};
  EXPECT_EQ(std::get<elf::ParseError>(elf::parse(cut.file())).text, "program header table out of range");
  EXPECT_TRUE(cut.reads.empty());
}

}  // namespace
}  // namespace velk

// The seed inputs of the scan-extension fuzz entries, built here. With
// VELK_FUZZ_SEEDS_OUT set to a folder, they are written into
// <folder>/<entry>_corpus (how the committed corpora were made).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "fixture.h"
#include "formats/testing/archive_builders.h"
#include "scanning/scan_ext/archive/archive.h"
#include "velk/base/text.h"

namespace velk::scan_ext::test {
namespace {

using testarc::ZipMember;
using Members = std::vector<std::pair<std::string, std::string>>;
using Seeds = std::map<std::string, std::string>;

// The count includes the innermost archive, as the loop runs levels - 1 times. nested(3) is an
// outer zip holding l2.zip, which holds l1.zip, which holds deep.txt; any value below 2 gives the
// one plain zip.
std::string nested(int levels) {
  std::string inner = testarc::zip_of(Members{{"deep.txt", "velk-marker"}});
  for (int i = 1; i < levels; ++i) inner = testarc::zip_of(Members{{"l" + std::to_string(i) + ".zip", inner}});
  return inner;
}

// Puts the little-endian byte order mark first and a zero byte after each input byte, so each byte
// becomes one code unit: 0xD8 turns into D8 00, which is U+00D8 and not a surrogate.
std::string utf16le(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// The outer key is the fuzz entry and later names its corpus folder; the inner key is the file
// name of one seed.
std::map<std::string, Seeds> all_seeds() {
  std::map<std::string, Seeds> s;
  Members many;
  // The members are empty, so their number alone has to make this archive a bomb, not their size.
  for (int i = 0; i < 4097; ++i) many.emplace_back(std::to_string(i), "");
  const std::string module = "Attribute VB_Name = \"Module1\"\nSub AutoOpen()\n MsgBox \"velk-marker\"\nEnd Sub\n";
  const std::string project = compound_file({{"VBA/Module1", testarc::ovba_compress(module)}, {"VBA/dir", "\x01\x00"}});
  const std::string tar = testarc::tar_of(Members{{"dir/", ""}, {"dir/a.txt", "velk-marker"}, {"b.sh", "echo hi"}});
  s["archive_scan"] = {
      {"nested3.zip", nested(3)},
      {"nested4.zip", nested(4)},
      {"members4097.zip", testarc::zip_of(many)},
      {"declared_beyond.zip", testarc::zip_of(std::vector<ZipMember>{ZipMember("a", "abc").declare(0x7FFFFFFF)})},
      {"zip64_extra.zip", testarc::zip_of(std::vector<ZipMember>{ZipMember("big", "abc").zip64(1ull << 40)})},
      {"climb.zip", testarc::zip_of(Members{{"../../x.exe", "MZ velk-marker"}})},
      {"encrypted.zip", testarc::zip_of(std::vector<ZipMember>{ZipMember("a", "x").encrypt(), ZipMember("b", "velk-marker")})},
      {"bad_crc.zip", testarc::zip_of(std::vector<ZipMember>{ZipMember("a", "velk-marker", true).wrong_crc()})},
      {"tar_in_gzip.tgz", testarc::gzip_of(tar)},
      {"plain.tar", tar},
      {"joined.gz", testarc::gzip_of("velk-") + testarc::gzip_of("marker")},
      {"joined.bz2", testarc::bzip2_of("velk-") + testarc::bzip2_of("marker")},
      {"set.7z", testarc::seven_zip_of(Members{{"a.txt", "velk-marker"}, {"b/c.js", "x"}})},
      {"docm_in_zip.zip", testarc::zip_of(Members{{"d.docm", testarc::zip_of(Members{{"word/vbaProject.bin", project}})}})},
  };
  s["macro_extract"] = {
      {"module.doc", project},
      {"letter.docm", testarc::zip_of(Members{{"word/vbaProject.bin", project}}, true)},
      {"plain_stream.doc", compound_file({{"Macros/Text", "velk-marker"}})},
  };
  // In raw_chunk.bin the header bytes 02 30 read as 0x3002: bit 15 is clear and the low twelve
  // bits, 2, mean three data bytes. The literal is split because a, b and c would otherwise
  // continue the hex escape. The 5004 bytes of long.bin need more than one 4096-byte chunk.
  s["ovba"] = {
      {"module.bin", testarc::ovba_compress(module)},
      {"long.bin", testarc::ovba_compress(std::string(5000, 'a') + "tail")},
      {"raw_chunk.bin", std::string("\x01\x02\x30" "abc", 6)},
  };
  // 28 bytes encode to 40 characters, the shortest run that is scanned, so substr(1) below gives a
  // run of 39 that is just too short.
  const std::string b64 = base64_encode("velk-marker velk-marker velk");
  s["script_text"] = {
      {"base64.js", "var a = '" + b64 + "'; var b = '" + b64.substr(1) + "';"},
      {"utf16.ps1", utf16le("Write-Host velk-marker \xD8")},
      {"utf16be.txt", std::string("\xFE\xFF\x00" "A\xD8\x3D\x00\xE9", 8)},
  };
  return s;
}

class FuzzSeeds : public ScanExtTest {};

TEST_F(FuzzSeeds, ArchiveSeedsMeetTheirLimits) {
  const auto seeds = all_seeds();
  const Seeds& archives = seeds.at("archive_scan");
  EXPECT_FALSE(scan_archive_members(put("nested3.zip", archives.at("nested3.zip"))).bomb);
  // Each of these breaks a limit of its own: a fourth level of nesting, the member count, or a
  // declared size far above the three bytes really stored.
  for (const char* bomb : {"nested4.zip", "members4097.zip", "declared_beyond.zip", "zip64_extra.zip"})
    EXPECT_TRUE(scan_archive_members(put(bomb, archives.at(bomb))).bomb) << bomb;
  if (const char* out = std::getenv("VELK_FUZZ_SEEDS_OUT")) {
    // Runs after the checks above, whose failures do not stop it; the first file that cannot be
    // written ends the test.
    for (const auto& [entry, files] : seeds)
      for (const auto& [name, bytes] : files)
        ASSERT_TRUE(velk::testing::write_file(fs::path(out) / (entry + "_corpus") / name, bytes));
  }
}

}  // namespace
}  // namespace velk::scan_ext::test

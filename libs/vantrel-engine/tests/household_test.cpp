// Household rules over files written by the test.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.h"
#include "vantrel/engine/household.h"
#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/temp_dir.h"

using namespace velk::engine;
using velk::testing::TempDir;

namespace {

// Keeps the order of the hits, so comparisons with this list also fix the order in which rules
// report.
std::vector<std::string> ids(const HouseholdReport& r) {
  std::vector<std::string> out;
  for (const auto& h : r.hits) out.push_back(h.id);
  return out;
}

}  // namespace

TEST(HouseholdRules, Table) {
  TempDir dir;
  using vantrel_test::pe_image;
  // One section fills bytes 512 to 4607, and 100 more bytes follow it.
  std::string packed = pe_image({{".text", 512, 4096}}, 512 + 4096 + 100);
  packed.replace(512, 4096, velk::testing::noise(4096));
  // Placed behind the section so the noise stays intact. Only 8 bytes remain at 4700, so the
  // string grows to 4711.
  packed.replace(4700, 11, "winhttp.dll");
  std::string ctrl(3000, 'a');
  // Puts 103 control bytes at multiples of 19, the last at 1938. The same content serves two rows:
  // as ctrl.dat it gives no hit, as ctrl.txt the iex call is found.
  for (int i = 0; i < 103; ++i) ctrl[static_cast<std::size_t>(i) * 19] = '\x01';
  ctrl += "iex (x)";
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> hits;
    std::uint32_t score;
    std::string status;
  };
  // The last extension decides: invoice.pdf.exe is a disguise, but with .txt appended it is clean.
  // A macro project scores 60 in a .docx and 45 in a .docm, where macros are expected.
  const Case cases[] = {
      {"invoice.pdf.exe", "MZ", {"double-extension", "pe-truncated-dos"}, 100, "block"},
      {"invoice.pdf.exe.txt", "plain words", {"no-tell"}, 0, "clean"},
      {"report\xE2\x80\xAEtxt.exe", "hello", {"rtl-override-name"}, 80, "block"},
      {"setup    .EXE", "hello", {"padded-extension"}, 50, "watch"},
      {"job.bat", "bitsadmin /transfer x & powershell -enc AAA", {"encoded-powershell", "bits-transfer"}, 100, "block"},
      {"doc.docx", "PK\x03\x04....word/vbaProject.bin", {"office-macro-project"}, 60, "watch"},
      {"doc.docm", "PK\x03\x04....word/vbaProject.bin", {"office-macro-project"}, 45, "watch"},
      {"tool.bin", packed, {"packed-section", "packed-and-network"}, 70, "watch"},
      {"ctrl.dat", ctrl, {"no-tell"}, 0, "clean"},
      {"ctrl.txt", ctrl, {"invoke-expression"}, 55, "watch"},
      {"empty", "", {"no-tell"}, 0, "clean"},
      {"test.com.txt", "a " + velk::testing::eicar(), {"eicar-test"}, 100, "block"},
  };
  for (const auto& c : cases) {
    velk::testing::write_file(dir / c.name, c.content);
    const auto r = household_rules_scan(dir / c.name, {});
    EXPECT_EQ(ids(r), c.hits) << c.name;
    EXPECT_EQ(r.score, c.score) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.inspector, "linear-brain");
  }
  const auto dbl = household_rules_scan(dir / "invoice.pdf.exe", {});
  EXPECT_EQ(dbl.hits[0].detail, ".pdf.exe pretends to be a document");
  const auto empty = household_rules_scan(dir / "empty", {});
  // The SHA-256 of zero bytes: an empty file is still hashed and reported clean.
  EXPECT_EQ(empty.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty.fileName, "empty");
}

TEST(HouseholdRules, MetadataAndOwnedIndicators) {
  TempDir dir;
  // A folder is skipped, whereas a missing file below is an error.
  auto d = household_rules_scan(dir.path(), {});
  EXPECT_EQ(d.status, "skipped");
  EXPECT_EQ(ids(d), std::vector<std::string>{"not-a-plain-file"});
  auto missing = household_rules_scan(dir / "nope", {});
  EXPECT_EQ(missing.status, "error");
  EXPECT_EQ(ids(missing), std::vector<std::string>{"unreadable"});
  {
    std::ofstream big(dir / "big", std::ios::binary);
    // Seeking first makes a file of 70000001 bytes from one written byte, above the limit of
    // 67108864. The scope closes the stream before the scan.
    big.seekp(70 * 1000 * 1000);
    big.put('x');
  }
  auto big = household_rules_scan(dir / "big", {});
  EXPECT_EQ(big.status, "skipped");
  EXPECT_EQ(big.hits[0].detail, "over 64 MiB");
  // The file is refused by size, so no hash is computed.
  EXPECT_TRUE(big.sha256.empty());

  velk::testing::write_file(dir / "listed", "owner listed this");
  const std::string digest = velk::sha256_hex("owner listed this");
  // The owner's list maps a content digest to a label. A match blocks on its own, and the label
  // becomes the hit's detail.
  auto listed = household_rules_scan(dir / "listed", {{digest, "family photo dropper"}});
  EXPECT_EQ(listed.status, "block");
  ASSERT_EQ(ids(listed), std::vector<std::string>{"owned-indicator"});
  EXPECT_EQ(listed.hits[0].detail, "family photo dropper");
}

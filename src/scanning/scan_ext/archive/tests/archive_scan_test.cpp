/*
 * Each test builds an archive in memory, writes it into the test's input folder, scans it and
 * compares the hits, mostly as "rule@path" strings in the order the scan gives them. The text
 * "velk-marker" is the one thing the test rule matches, so where a marker is planted decides which
 * hits may appear. Labels chain the layers with " > ", starting from the file on disk, while bomb
 * and unchecked hits name the outer archive alone. Settings written by a test stay in force for
 * its later scans. Later tests call the helpers for kinds, names, scratch folders and bounded
 * copying directly.
 */
#include "scanning/scan_ext/archive/archive.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "formats/testing/archive_builders.h"
#include "scanning/scan_ext/archive/archive_kinds.h"
#include "scanning/scan_ext/archive/findings.h"

namespace velk::scan_ext::test {
namespace {

using testarc::ZipMember;
using Members = std::vector<std::pair<std::string, std::string>>;

class ArchiveScanTest : public ScanExtTest {};

// The members are tiny and have different names, so their number is the one thing about the
// archive that can reach a limit.
std::string many_members(std::size_t n) {
  Members m;
  for (std::size_t i = 0; i < n; ++i) m.emplace_back("f" + std::to_string(i) + ".txt", "x");
  return testarc::zip_of(m);
}

TEST_F(ArchiveScanTest, DeflatedMemberHitIsNamedByArchiveAndMember) {
  const fs::path zip = put("bundle.zip", testarc::zip_of(Members{{"readme.md", "hello"}, {"note.txt", "a velk-marker b"}}, true));
  const ArchiveScanResult r = scan_archive_members(zip);
  EXPECT_FALSE(r.bomb);
  // This has to be an ASSERT: with no hits the next lines would index an empty vector.
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].rule, "Marker");
  EXPECT_EQ(r.hits[0].path, zip.string() + " > note.txt");
}

TEST_F(ArchiveScanTest, FourThousandNinetySixMembersAreWalkedOneMoreIsABomb) {
  const ArchiveScanResult fine = scan_archive_members(put("full.zip", many_members(4096)));
  EXPECT_FALSE(fine.bomb);
  EXPECT_TRUE(fine.hits.empty());
  const fs::path over = put("over.zip", many_members(4097));
  const ArchiveScanResult bomb = scan_archive_members(over);
  EXPECT_TRUE(bomb.bomb);
  // The bomb is the sole hit, and its path is the archive itself without a member part.
  ASSERT_EQ(bomb.hits.size(), 1u);
  const ThreatHit& h = bomb.hits[0];
  EXPECT_EQ(h.rule, "Suspicious_Archive_Bomb");
  EXPECT_EQ(h.family, "Archive could not be safely unpacked");
  EXPECT_EQ(h.detail, "Archive could not be safely unpacked");
  EXPECT_EQ(h.severity, "high");
  EXPECT_EQ(h.engine, "scan-ext");
  EXPECT_EQ(h.path, over.string());
  // The central directory alone (no local headers to count) is held to the same limit.
  std::string dir_only = many_members(4097);
  // This spoils the signature of the first local header, so the file no longer starts as a zip and
  // is taken for one by its extension. The directory at its end still lists 4,097 members.
  dir_only[0] = 'X';
  const ArchiveScanResult listed = scan_archive_members(put("listed.zip", dir_only));
  EXPECT_TRUE(listed.bomb);
}

// The outer file counts as a level: three.zip, l2.zip and l3.zip make three, and deep.txt is still
// scanned. Wrapping the same l2.zip in l1.zip inside four.zip makes l3.zip the fourth, and then
// the bomb replaces the marker hit instead of joining it.
TEST_F(ArchiveScanTest, ThreeLevelsAreWalkedAFourthIsABomb) {
  const std::string level3 = testarc::zip_of(Members{{"deep.txt", "velk-marker"}});
  const std::string level2 = testarc::zip_of(Members{{"l3.zip", level3}});
  const fs::path three = put("three.zip", testarc::zip_of(Members{{"l2.zip", level2}}));
  const ArchiveScanResult walked = scan_archive_members(three);
  EXPECT_FALSE(walked.bomb);
  EXPECT_EQ(paths_of(walked.hits), std::vector<std::string>{"Marker@" + three.string() + " > l2.zip > l3.zip > deep.txt"});
  const fs::path four = put("four.zip", testarc::zip_of(Members{{"l1.zip", testarc::zip_of(Members{{"l2.zip", level2}})}}));
  const ArchiveScanResult bomb = scan_archive_members(four);
  EXPECT_TRUE(bomb.bomb);
  EXPECT_EQ(paths_of(bomb.hits), std::vector<std::string>{"Suspicious_Archive_Bomb@" + four.string()});
}

TEST_F(ArchiveScanTest, TarInGzipAndJoinedStreamsAreScannedWhole) {
  // The gzip layer adds " > payload" to the label before the tar member's own name. The entry
  // "dir/" is a folder without content and gives no hit.
  const fs::path tgz = put("pack.tgz", testarc::gzip_of(testarc::tar_of(Members{{"dir/", ""}, {"dir/a.txt", "velk-marker"}})));
  EXPECT_EQ(paths_of(scan_archive_members(tgz).hits),
            std::vector<std::string>{"Marker@" + tgz.string() + " > payload > dir/a.txt"});
  // The marker is split across two gzip members (two bzip2 streams): only
  // the joined payload matches.
  const fs::path gz = put("joined.gz", testarc::gzip_of("xx velk-") + testarc::gzip_of("marker yy"));
  // Joined, the two members read "xx velk-marker yy". A reader that stopped after the first
  // member, or scanned each by itself, would find nothing.
  EXPECT_EQ(paths_of(scan_archive_members(gz).hits), std::vector<std::string>{"Marker@" + gz.string() + " > payload"});
  const fs::path bz = put("joined.bz2", testarc::bzip2_of("xx velk-") + testarc::bzip2_of("marker yy"));
  EXPECT_EQ(paths_of(scan_archive_members(bz).hits), std::vector<std::string>{"Marker@" + bz.string() + " > payload"});
  // Anything but padding after the last member could hide data: unchecked.
  const fs::path tail = put("tail.gz", testarc::gzip_of("fine") + "trailing bytes");
  EXPECT_EQ(paths_of(scan_archive_members(tail).hits), std::vector<std::string>{"Archive_Unchecked@" + tail.string()});
  // Zero bytes after the last member count as padding, so this file keeps its marker hit where the
  // text tail above did not pass.
  const fs::path padded = put("padded.gz", testarc::gzip_of("velk-marker") + std::string(512, '\0'));
  EXPECT_EQ(scan_archive_members(padded).hits.size(), 1u);
}

TEST_F(ArchiveScanTest, MembersUnpackedBesideTheScansKeepTheirOrderAndTheLimit) {
  // Zip members are unpacked by the workers that scan them, and a tar in
  // gzip is walked while it is inflated: the hits still come in the order of
  // the members.
  Members m;
  // Members 0, 20 and 40 carry the marker. With 60 members shared among workers, a later one may
  // be done before an earlier one, so the expected lists below fail if hits are kept in order of
  // completion.
  for (int i = 0; i < 60; ++i) m.emplace_back("m" + std::to_string(i) + ".txt", i % 20 == 0 ? "a velk-marker" : "plain text");
  const fs::path zip = put("many.zip", testarc::zip_of(m, true));
  const fs::path tgz = put("many.tgz", testarc::gzip_of(testarc::tar_of(m)));
  EXPECT_EQ(paths_of(scan_archive_members(zip).hits),
            (std::vector<std::string>{"Marker@" + zip.string() + " > m0.txt", "Marker@" + zip.string() + " > m20.txt",
                                      "Marker@" + zip.string() + " > m40.txt"}));
  EXPECT_EQ(paths_of(scan_archive_members(tgz).hits),
            (std::vector<std::string>{"Marker@" + tgz.string() + " > payload > m0.txt",
                                      "Marker@" + tgz.string() + " > payload > m20.txt",
                                      "Marker@" + tgz.string() + " > payload > m40.txt"}));
  // A payload that inflates past 100 times its file is a bomb, whatever the
  // members read before that found.
  const fs::path dense = put("dense.tgz", testarc::gzip_of(testarc::tar_of(
                                              Members{{"a.txt", "velk-marker"}, {"zeros.bin", std::string(8u << 20, '\0')}})));
  // Zeros deflate at up to about 1,000 to 1, so 8 MiB can shrink to some 8 KB, and 100 times that
  // is far below 8 MiB. The hit already found in a.txt is not reported beside the bomb.
  EXPECT_EQ(paths_of(scan_archive_members(dense).hits), std::vector<std::string>{"Suspicious_Archive_Bomb@" + dense.string()});
}

TEST_F(ArchiveScanTest, SevenZipMembersAreScanned) {
  const fs::path sz = put("set.7z", testarc::seven_zip_of(Members{{"a.txt", "plain"}, {"b/c.txt", "velk-marker"}}));
  EXPECT_EQ(paths_of(scan_archive_members(sz).hits), std::vector<std::string>{"Marker@" + sz.string() + " > b/c.txt"});
  // The six signature bytes are enough to choose the 7z reader, which then fails on the header:
  // unchecked, not a bomb. The space after \x1C matters, since the "b" that follows would
  // otherwise be read as another hex digit of the escape.
  const fs::path broken = put("broken.7z", "7z\xBC\xAF\x27\x1C broken header");
  EXPECT_EQ(paths_of(scan_archive_members(broken).hits), std::vector<std::string>{"Archive_Unchecked@" + broken.string()});
}

TEST_F(ArchiveScanTest, ClimbingNamesStayInsideTheScratchFolder) {
  // One name climbs with slashes, the other has a drive and backslashes. Both are cut down to the
  // bare file name, in the label as well.
  const fs::path zip = put("climb.zip", testarc::zip_of(Members{{"../../x.exe", "velk-marker"}, {"C:\\..\\y.txt", "velk-marker"}}));
  EXPECT_EQ(paths_of(scan_archive_members(zip).hits),
            (std::vector<std::string>{"Marker@" + zip.string() + " > x.exe", "Marker@" + zip.string() + " > y.txt"}));
  // A scratch folder lies directly in temp(), so two steps up from it is the test's own folder.
  // That is where "../../x.exe" would land if the name were used as it stands.
  EXPECT_FALSE(fs::exists(tmp_.path() / "x.exe"));
  EXPECT_FALSE(fs::exists(temp().parent_path() / "x.exe"));
}

TEST_F(ArchiveScanTest, EncryptedMembersGiveOneUncheckedBesideTheReadableHits) {
  // The locked members stand on both sides of the readable one. The unchecked hit takes the place
  // of the first of them, ahead of b.txt, and the second adds no further hit.
  const fs::path zip = put("locked.zip", testarc::zip_of(std::vector<ZipMember>{
                                             ZipMember("a.txt", "secret").encrypt(),
                                             ZipMember("b.txt", "velk-marker"),
                                             ZipMember("c.txt", "secret").encrypt()}));
  const ArchiveScanResult r = scan_archive_members(zip);
  EXPECT_EQ(paths_of(r.hits),
            (std::vector<std::string>{"Archive_Unchecked@" + zip.string(), "Marker@" + zip.string() + " > b.txt"}));
  EXPECT_EQ(r.hits[0].detail, "Couldn't check");
  EXPECT_EQ(r.hits[0].family, "Couldn't check");
  EXPECT_EQ(r.hits[0].severity, "medium");
}

TEST_F(ArchiveScanTest, WhatCannotBeCheckedIsReportedAndKeepsTheHitsFound) {
  // A rar inside a zip cannot be opened: one unchecked for the zip, the walk goes on.
  const fs::path with_rar = put("with-rar.zip", testarc::zip_of(Members{{"inner.rar", "Rar!\x1A\x07\x00 data"},
                                                                        {"z.txt", "velk-marker"}}));
  // The unchecked hit names the outer zip, not "inner.rar", and comes first because the rar is the
  // first member.
  EXPECT_EQ(paths_of(scan_archive_members(with_rar).hits),
            (std::vector<std::string>{"Archive_Unchecked@" + with_rar.string(), "Marker@" + with_rar.string() + " > z.txt"}));
  // A member with a bad CRC after a detected one: the detection stays.
  const fs::path bad_crc = put("crc.zip", testarc::zip_of(std::vector<ZipMember>{ZipMember("hit.txt", "velk-marker", true),
                                                                                 ZipMember("bad.txt", "data", true).wrong_crc()}));
  EXPECT_EQ(paths_of(scan_archive_members(bad_crc).hits),
            (std::vector<std::string>{"Marker@" + bad_crc.string() + " > hit.txt", "Archive_Unchecked@" + bad_crc.string()}));
  // An excluded member makes the archive unchecked, also keeping what was found.
  exclude(R"({"exclusionExtensions":["dll"]})");
  // The "dll" exclusion set just above also applies to the rest of this test, which is what makes
  // self.dll below an excluded file.
  const fs::path excluded = put("ex.zip", testarc::zip_of(Members{{"hit.txt", "velk-marker"}, {"lib.dll", "x"}}));
  EXPECT_EQ(paths_of(scan_archive_members(excluded).hits),
            (std::vector<std::string>{"Marker@" + excluded.string() + " > hit.txt", "Archive_Unchecked@" + excluded.string()}));
  // The archive itself excluded, a zip named rar, and "gz" that is not gzip.
  const fs::path self = put("self.dll", testarc::zip_of(Members{{"a", "velk-marker"}}));
  // The exclusion goes by the file's name, so the marker inside is not reported although the
  // content is a readable zip.
  EXPECT_EQ(paths_of(scan_archive_members(self).hits), std::vector<std::string>{"Archive_Unchecked@" + self.string()});
  // By its first bytes this is a zip, and detect_archive_kind would say so, yet the scan gives a
  // file named .rar up as unchecked without listing its members.
  const fs::path rar = put("named.rar", testarc::zip_of(Members{{"a", "velk-marker"}}));
  EXPECT_EQ(paths_of(scan_archive_members(rar).hits), std::vector<std::string>{"Archive_Unchecked@" + rar.string()});
  // Without the gzip signature the extension alone makes this a gzip file, and the failed
  // unpacking is then reported.
  const fs::path not_gz = put("plain.gz", "just text");
  EXPECT_EQ(paths_of(scan_archive_members(not_gz).hits), std::vector<std::string>{"Archive_Unchecked@" + not_gz.string()});
  // Neither bytes nor extension tell of an archive, so there is no hit at all, not even for the
  // marker: plain files are not this function's concern.
  const fs::path unknown = put("plain.txt", "velk-marker");
  EXPECT_TRUE(scan_archive_members(unknown).hits.empty());
}

TEST_F(ArchiveScanTest, DeclaredSizesBeyondTheLimitAreABombBeforeAnythingIsWritten) {
  // The member holds 3 bytes but declares 2,147,483,647, while the whole zip is so small that 100
  // times its size is nowhere near that. The declared figure alone has to be enough.
  const fs::path lying = put("lying.zip", testarc::zip_of(std::vector<ZipMember>{
                                              ZipMember("a.txt", "abc").declare(0x7FFFFFFFu)}));
  EXPECT_TRUE(scan_archive_members(lying).bomb);
  // 1 << 40 bytes is 1 TiB, more than the 32-bit size field can hold, so this covers sizes
  // declared in the zip64 extra field.
  const fs::path wide = put("wide.zip", testarc::zip_of(std::vector<ZipMember>{
                                            ZipMember("a.txt", "abc").zip64(std::uint64_t{1} << 40)}));
  EXPECT_TRUE(scan_archive_members(wide).bomb);
  EXPECT_EQ(zip_prescan(-1, 0), ZipPrescan::Clear);  // shorter than a header: skipped
  // A nested member (not pre-scanned) that expands past 100 times the outer
  // archive is a bomb while it is written.
  const std::string inner = testarc::zip_of(std::vector<ZipMember>{ZipMember("z.bin", std::string(4u << 20, 'A'), true)});
  const fs::path dense = put("dense.zip", testarc::zip_of(Members{{"inner.zip", inner}}));
  // The 4 MiB of one letter deflate to a few KB, so the limit taken from dense.zip is well under 1
  // MiB and is crossed while z.bin is unpacked. The outer archive's own declared sizes are
  // harmless.
  EXPECT_TRUE(scan_archive_members(dense).bomb);
}

TEST_F(ArchiveScanTest, MacroDocumentsInArchivesAreWalkedAndScriptsExtracted) {
  // A legacy document inside a zip gets the content scan and the macro pass.
  const std::string doc = compound_file({{"Macros/VBA/Module1", "Sub velk-marker()"}});
  const fs::path zip = put("docs.zip", testarc::zip_of(Members{{"old.doc", doc}}));
  const ArchiveScanResult r = scan_archive_members(zip);
  EXPECT_EQ(paths_of(r.hits), (std::vector<std::string>{"Marker@" + zip.string() + " > old.doc",
                                                        "Marker@" + zip.string() + " > old.doc > Macros/VBA/Module1"}));
}

// Every field of the hits but the process-wide numbers.
std::vector<std::string> findings_of(const ArchiveScanResult& r) {
  // Hit ids count up through the whole process, so two scans of the same archive differ in them
  // and could not be compared with the ids included.
  std::vector<std::string> out;
  // A missing note is written as "-", which keeps it apart from a note that is present but empty.
  for (const ThreatHit& h : r.hits)
    out.push_back(h.rule + "@" + h.path + "|" + h.family + "|" + h.severity + "|" + h.engine + "|" + h.detail + "|" +
                  h.signature_note.value_or("-"));
  if (r.bomb) out.push_back("bomb");
  return out;
}

TEST_F(ArchiveScanTest, MembersScannedInMemoryGiveTheFindingsOfTheirScratchFiles) {
  constexpr std::size_t kCut = 4096;
  const std::string marked = "velk-marker";
  std::string wide = "\xFF\xFE";
  // The braces make a string of two characters, the letter and a zero byte, which is UTF-16 little
  // endian after the FF FE mark. With parentheses it would mean that many zero bytes.
  for (char c : marked + " wide") wide += std::string{c, '\0'};
  // below.txt is 11 + 4,085 = 4,096 bytes and above.txt is 4,097, so they lie on either side of
  // the cut. The others each take a different route: a Base64 run, an empty script, an executable,
  // UTF-16 text, a nested zip and a tar in gzip.
  const std::string members = testarc::zip_of(
      Members{{"below.txt", marked + std::string(kCut - marked.size(), 'a')},
              {"above.txt", marked + std::string(kCut + 1 - marked.size(), 'b')},
              {"run.ps1", "$x = 'c29tZSB3b3JkcyB0aGVuIHZlbGstbWFya2VyIGFuZCBtb3JlIHdvcmRzIGhlcmU=' # " + marked},
              {"empty.js", ""},
              {"tool.exe", "MZ " + marked},
              {"wide.ps1", wide},
              {"inner.zip", testarc::zip_of(Members{{"deep.txt", marked}})},
              {"pack.tgz", testarc::gzip_of(testarc::tar_of(Members{{"t.txt", marked}}))},
              {"last.sh", "echo " + marked}},
      true);
  const fs::path zip = put("mixed.zip", members);
  // Each setting: the findings with every member on file, with the cut
  // between the two first members, and with every member in memory.
  const std::vector<std::string> settings = {
      "{}", R"({"exclusionExtensions":["js"]})",
      R"({"exclusionPaths":[")" + temp().string() + R"("]})"};
  for (const std::string& setting : settings) {
    SCOPED_TRACE(setting);
    exclude(setting);
    std::vector<std::vector<std::string>> seen;
    for (const std::uint64_t cut : {std::uint64_t{0}, std::uint64_t{kCut}, kInMemoryMemberBytes}) {
      // The changed cut lasts as long as this object, so the scan has to run in the same scope.
      testing::ScopedInMemoryMemberBytes at(cut);
      seen.push_back(findings_of(scan_archive_members(zip)));
    }
    // The first run, with a cut of 0, is the reference that the other two must equal.
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
    // The full list is spelled out for the default settings, so that three runs that are wrong in
    // the same way do not pass. The empty script shows up as unchecked, and wide.ps1 is hit only
    // in its transcoded text.
    if (setting == "{}") {
      const std::string z = zip.string();
      EXPECT_EQ(paths_of(scan_archive_members(zip).hits),
                (std::vector<std::string>{"Marker@" + z + " > below.txt", "Marker@" + z + " > above.txt",
                                          "Marker@" + z + " > run.ps1", "Marker@" + z + " > run.ps1 > base64:1",
                                          "Content_Unchecked@" + z + " > empty.js", "Marker@" + z + " > tool.exe",
                                          "Marker@" + z + " > wide.ps1 > text", "Marker@" + z + " > inner.zip > deep.txt",
                                          "Marker@" + z + " > pack.tgz > payload > t.txt",
                                          "Marker@" + z + " > last.sh"}));
    }
  }
}

TEST_F(ArchiveScanTest, AScratchFolderThatCannotBeMadeKeepsWhatMemoryMembersFound) {
  constexpr std::size_t kCut = 4096;
  const std::string marked = "velk-marker";
  const fs::path zip = put("two.zip", testarc::zip_of(Members{{"small.txt", marked},
                                                            {"large.txt", marked + std::string(kCut, 'b')}},
                                                            true));
  // small.txt has 11 bytes and stays in memory. large.txt has 4,107, over the cut of 4,096, and
  // needs the scratch folder that is blocked below. Peeking at the next number does not use it up,
  // so the scan picks exactly the blocked name.
  testing::ScopedInMemoryMemberBytes at(kCut);
  // The folder this scan would make is already taken.
  fs::create_directories(temp() / ("velk-archive-" + std::to_string(identity_.pid()) + "-" +
                                   std::to_string(testing::next_scratch_number_peek())));
  const std::string z = zip.string();
  EXPECT_EQ(paths_of(scan_archive_members(zip).hits),
            (std::vector<std::string>{"Marker@" + z + " > small.txt", "Archive_Unchecked@" + z}));
  // The blocking folder was made by the test, not the scan, and TearDown fails if anything is left
  // in the temporary folder.
  for (const auto& e : fs::directory_iterator(temp())) fs::remove_all(e.path());
}

TEST_F(ArchiveScanTest, DispatchPicksThePassByExtension) {
  const fs::path zip = put("d.zip", testarc::zip_of(Members{{"n.txt", "velk-marker"}}));
  EXPECT_EQ(paths_of(scan_ext_dispatch(zip)), std::vector<std::string>{"Marker@" + zip.string() + " > n.txt"});
  exclude(R"({"exclusionExtensions":["zip"]})");
  // Through the dispatcher an excluded archive comes back as Content_Unchecked with the reason in
  // its detail, where scan_archive_members reports Archive_Unchecked.
  const std::vector<ThreatHit> excluded = scan_ext_dispatch(zip);
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded[0].rule, "Content_Unchecked");
  EXPECT_EQ(excluded[0].detail, "Couldn't check file contents: excluded");
  // With archive scanning turned off the result is empty: the skipped archive does not even get an
  // unchecked hit.
  exclude(R"({"scanArchives":false})");
  EXPECT_TRUE(scan_ext_dispatch(zip).empty());
}

TEST(ArchiveKinds, FirstBytesWinOverTheExtension) {
  auto kind = [](std::string_view bytes, std::string_view word) {
    return detect_archive_kind(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), word);
  };
  EXPECT_EQ(kind("PK\x03\x04", "rar"), ArchiveKind::Zip);
  // An empty zip starts with the end-of-directory record, having no local header before it.
  EXPECT_EQ(kind("PK\x05\x06", ""), ArchiveKind::Zip);
  EXPECT_EQ(kind("7z\xBC\xAF\x27\x1C", ""), ArchiveKind::SevenZip);
  EXPECT_EQ(kind("Rar!\x1A\x07", ""), ArchiveKind::Rar);
  EXPECT_EQ(kind("\x1F\x8B", ""), ArchiveKind::Gzip);
  EXPECT_EQ(kind("BZh", ""), ArchiveKind::Bzip2);
  EXPECT_EQ(kind("x", "gz"), ArchiveKind::Gzip);
  EXPECT_EQ(kind("x", "tbz2"), ArchiveKind::Bzip2);
  EXPECT_EQ(kind("x", ""), ArchiveKind::Unknown);
  // A tar has no signature at its start: "ustar" stands at offset 257, so 262 bytes are needed to
  // see it. The cut to 261 bytes loses the "r", and then only the extension can tell.
  std::string tar(300, '\0');
  tar.replace(257, 5, "ustar");
  EXPECT_EQ(kind(tar, ""), ArchiveKind::Tar);
  EXPECT_EQ(kind(tar.substr(0, 261), ""), ArchiveKind::Unknown);
  EXPECT_EQ(kind(tar.substr(0, 261), "tar"), ArchiveKind::Tar);
  for (std::string_view w : {"7z", "gz", "zip", "rar", "tar", "tgz", "bz2", "tbz", "tbz2"})
    EXPECT_NE(kind("", w), ArchiveKind::Unknown) << w;
}

TEST_F(ArchiveScanTest, TriageReportsOnlyWhatCannotBeOpened) {
  // True means that triage returned a hit, that is, that the file is reported.
  auto triage = [&](const std::string& name, std::string_view bytes) { return triage_archive(put(name, bytes)).has_value(); };
  EXPECT_FALSE(triage("a.zip", testarc::zip_of(Members{{"a", "b"}})));
  // One locked member is enough for a report, even beside a readable one.
  EXPECT_TRUE(triage("b.zip", testarc::zip_of(std::vector<ZipMember>{ZipMember("a", "b"), ZipMember("c", "d").encrypt()})));
  EXPECT_TRUE(triage("c.zip", testarc::zip_of(std::vector<ZipMember>{ZipMember("a", "b").encrypt()})));
  // The dots make the file longer than the 22 bytes of a zip end record, so it fails for want of a
  // directory and not for being too short.
  EXPECT_TRUE(triage("d.zip", "PK\x03\x04 no directory at all........................"));
  EXPECT_TRUE(triage("e.rar", "Rar!\x1A\x07\x00"));
  // Triage lets a damaged gzip file pass, unlike the damaged 7z below.
  EXPECT_FALSE(triage("f.gz", "\x1F\x8B corrupt"));
  EXPECT_FALSE(triage("g.7z", testarc::seven_zip_of(Members{{"a", "b"}})));
  EXPECT_TRUE(triage("h.7z", "7z\xBC\xAF\x27\x1C damaged"));
  EXPECT_FALSE(triage("i.txt", "x"));
}

TEST(MemberNames, NormalisedLabelledAndCut) {
  EXPECT_EQ(normalise_member_name("../../x.exe"), "x.exe");
  // The drive and the "." part are dropped, and backslashes count as separators.
  EXPECT_EQ(normalise_member_name("C:\\Windows\\.\\a.dll"), "Windows/a.dll");
  EXPECT_EQ(normalise_member_name("/abs//b/"), "abs/b");
  // When no usable part is left, a fixed name stands in, so the result is not empty.
  EXPECT_EQ(normalise_member_name("../.."), "entry");
  EXPECT_EQ(member_label("a/b/c"), "a_b_c");
  // 59 ASCII bytes after a two-byte character: the cut moves past the character.
  const std::string name = "\xC3\xA9" + std::string(59, 'x');
  // Labels keep the last 60 bytes. This name has 2 + 59 = 61, so a plain cut would start at the
  // second byte of the first character and leave broken UTF-8. The next name has 2 + 58 = 60 and
  // is kept whole.
  EXPECT_EQ(member_label(name), std::string(59, 'x'));
  EXPECT_EQ(member_label("\xC3\xA9" + std::string(58, 'x')), "\xC3\xA9" + std::string(58, 'x'));
  EXPECT_EQ(member_file_name("z1-0-", "a:b"), "z1-0-a_b");
  // The prefix counts towards the 80 bytes of a file name.
  EXPECT_EQ(member_file_name("z1-0-", std::string(100, 'y')).size(), 80u);
  EXPECT_EQ(member_file_name("", ""), "entry");
}

TEST_F(ArchiveScanTest, ScratchFoldersAreNumberedNeverReusedAndMadeOnce) {
  // The number has to be read before the folder is made, since making it uses the number up.
  const std::uint64_t n = testing::next_scratch_number_peek();
  auto first = make_scan_temp_dir();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->filename().string(),
            "velk-archive-" + std::to_string(identity_.pid()) + "-" + std::to_string(n));
  remove_work_folder(*first);
  auto second = make_scan_temp_dir();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*first, *second);
  remove_work_folder(*second);
  // A name already taken is a failure, and so is a missing parent.
  fs::create_directories(temp() / ("velk-archive-" + std::to_string(identity_.pid()) + "-" +
                                   std::to_string(testing::next_scratch_number_peek())));
  // A taken name is not skipped in favour of the next number; the call fails.
  EXPECT_FALSE(make_scan_temp_dir().ok());
  for (const auto& e : fs::directory_iterator(temp())) fs::remove_all(e.path());
  folders_.set(platform::KnownFolder::Temp, tmp_.path() / "missing");
  EXPECT_FALSE(make_scan_temp_dir().ok());
  folders_.set(platform::KnownFolder::Temp, temp());
}

TEST_F(ArchiveScanTest, HitsAreNumberedFromOneInAFreshProcess) {
  // Any hit made earlier in the same process has moved the counter on, so the exact ids can be
  // checked only when this test runs first.
  if (testing::next_hit_number_peek() != 1) GTEST_SKIP() << "needs a process of its own (ctest runs each test alone)";
  // Both kinds of hit draw from one counter, hence 1 and then 2.
  EXPECT_EQ(archive_bomb_hit("a").id, "scan-ext-1");
  EXPECT_EQ(content_unchecked_hit("b", "excluded").id, "scan-ext-2");
}

TEST_F(ArchiveScanTest, BoundedCopyStopsBeforeTheChunkThatCrossesTheLimit) {
  struct Bytes : formats::ByteSource {
    std::size_t left = 200000;
    // Fills whatever buffer it is given until 200,000 bytes are used up, then returns 0, so the
    // copy's own buffer decides the chunk size.
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
      const std::size_t n = std::min(left, out.size());
      std::fill_n(out.begin(), n, std::uint8_t{'a'});
      left -= n;
      return n;
    }
  } source;
  auto folder = make_scan_temp_dir();
  ASSERT_TRUE(folder.ok());
  WorkFolder work(*folder);
  auto out = OpenScratchFile::create(*folder, "m");
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(OpenScratchFile::create(*folder, "m").ok());  // never an overwrite
  std::uint64_t total = 0;
  // The first chunk brings the total to 65,536. A second would make 131,072, over the limit of
  // 100,000, so it is not written and the total stays at the first.
  EXPECT_EQ(copy_bounded(source, *out, total, 100000).outcome, CopyOutcome::Bomb);
  EXPECT_EQ(total, 65536u);
  // The file is closed before its size is read, so that the size on disk is the final one.
  ASSERT_TRUE(out->close().ok());
  EXPECT_EQ(fs::file_size(out->path()), 65536u);
  // An empty container still gets a limit of 1, and the largest size stays at the maximum, where
  // multiplying by 100 would wrap round to a smaller number.
  EXPECT_EQ(expansion_limit(0), 1u);
  EXPECT_EQ(expansion_limit(~std::uint64_t{0}), ~std::uint64_t{0});
}

}  // namespace
}  // namespace velk::scan_ext::test

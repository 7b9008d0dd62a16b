/*
 * Builds documents and scripts in the fixture's folder, runs the extraction over them and compares
 * the hits as "rule@path" strings, where each " > " leads one step further into the file. Text
 * holding "velk-marker" is expected to give the rule Marker, so a hit proves that the layer around
 * it was decoded. The VBA decompressor, the UTF-16 transcoder and the base64 run finder are also
 * called directly. There they get input in tiny pieces, because their results must not depend on
 * where a read happens to end.
 */
#include "scanning/scan_ext/archive/macro_extract.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "formats/testing/archive_builders.h"
#include "scanning/scan_ext/archive/findings.h"

namespace velk::scan_ext::test {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

class MacroExtractTest : public ScanExtTest {};

// The span borrows the memory of its argument, so a temporary string may only be passed where the
// result is used up within the same full expression. A bare literal ends at its first zero byte,
// which is why inputs with zeros are built as std::string with a length.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST_F(MacroExtractTest, DocmModuleIsDecompressedAndLabelledByItsPath) {
  const std::string module = "Attribute VB_Name = \"Module1\"\nSub AutoOpen()\n ' velk-marker velk-marker\nEnd Sub\n";
  const std::string project = compound_file({{"Macros/VBA/Module1", testarc::ovba_compress(module)}, {"Other", "x"}});
  const fs::path doc = put("letter.docm", testarc::zip_of(Members{{"[Content_Types].xml", "<x/>"}, {"word\\vbaProject.bin", project}}, true));
  const std::vector<ThreatHit> hits = extract_macros_and_scripts(doc);
  // The member was stored as word\vbaProject.bin, yet the label has a forward slash. The label
  // goes from the document to the member and then to the stream inside the compound file.
  EXPECT_EQ(paths_of(hits),
            std::vector<std::string>{"Marker@" + doc.string() + " > word/vbaProject.bin > Macros/VBA/Module1"});
  // Without a VBA project nothing is reported and nothing is left behind.
  EXPECT_TRUE(extract_macros_and_scripts(put("sheet.xlsm", testarc::zip_of(Members{{"xl/a.xml", "velk-marker"}}))).empty());
}

TEST_F(MacroExtractTest, CompoundFileFailuresAndBombs) {
  const fs::path not_ole = put("old.doc", "not a compound file at all");
  // A document that cannot be parsed still yields one hit, so the caller can tell it from a
  // document without findings. The reason must follow the fixed prefix, hence the comparison with
  // the bare prefix below.
  const std::vector<ThreatHit> refused = extract_macros_and_scripts(not_ole);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].rule, "Content_Unchecked");
  EXPECT_NE(refused[0].detail, "Couldn't check file contents: ");
  // A stream that decompresses past 100 times the file ends the look: the
  // bomb names the document and the later stream is not examined.
  const std::string huge = testarc::ovba_compress(std::string(8u << 20, 'A'));
  // VBA/b holds the marker and would add a second hit if the look went on after the bomb.
  const fs::path bomb = put("bomb.xls", compound_file({{"VBA/a", huge}, {"VBA/b", "velk-marker"}}));
  EXPECT_EQ(paths_of(extract_macros_and_scripts(bomb)), std::vector<std::string>{"Suspicious_Archive_Bomb@" + bomb.string()});
  // A stream that is not compressed is scanned as it is.
  const fs::path plain = put("plain.ppt", compound_file({{"Macros/Text", "velk-marker"}, {"Other", "velk-marker"}}));
  // The stream Other holds the marker too, so the single hit shows that a stream outside the macro
  // storages is passed over.
  EXPECT_EQ(paths_of(extract_macros_and_scripts(plain)), std::vector<std::string>{"Marker@" + plain.string() + " > Macros/Text"});
}

// The first text makes a copy overlap its own output: after abc, a copy from three bytes back
// reads bytes it has just written. The longer texts cross the 4096-byte chunk border. In the
// seven-byte case below, flag byte 02 announces the literal a and then token 0x1000, which with
// one byte written means offset 2 and length 3, a place before the start.
TEST(Ovba, DecodesLiteralsCopiesAndRawChunks) {
  for (const std::string& text : {std::string("abcabcabcabcabc"), std::string(10000, 'z'),
                                  std::string("Attribute VB_Name = \"x\"\r\n") + std::string(5000, 'q') + "end"}) {
    EXPECT_EQ(text_of(decompress_ovba(bytes_of(testarc::ovba_compress(text)))), text);
  }
  // A raw chunk (bit 15 clear) is copied; a chunk running past the end stops the decoding.
  EXPECT_EQ(text_of(decompress_ovba(bytes_of(std::string("\x01\x02\x30" "abc", 6)))), "abc");
  // The header promises three data bytes and only two are there, so even those two are not given
  // out.
  EXPECT_EQ(text_of(decompress_ovba(bytes_of(std::string("\x01\x02\x30" "ab", 5)))), "");
  // After the signature byte 01 only half of a two-byte chunk header is left.
  EXPECT_TRUE(decompress_ovba(bytes_of("\x01\x05")).empty());
  // A copy token reaching before the start of the output copies nothing.
  EXPECT_EQ(text_of(decompress_ovba(bytes_of(std::string("\x01\x03\xB0\x02" "a\x00\x10", 7)))), "a");
  // Fed a byte at a time, the decoder gives the same chunks.
  const std::string packed = testarc::ovba_compress(std::string(9000, 'k') + "tail");
  // The decoder has to keep an unfinished header or chunk between calls, since no single call here
  // brings a whole one.
  OvbaDecoder d;
  std::string out;
  // Starts at 1 because the decoder takes the chunks only; the signature byte at index 0 belongs
  // to the container that decompress_ovba reads.
  for (std::size_t i = 1; i < packed.size(); ++i) {
    d.feed(bytes_of(std::string_view(packed).substr(i, 1)), [&](std::span<const std::uint8_t> c) {
      EXPECT_LE(c.size(), 4096u);
      out.append(c.begin(), c.end());
      return true;
    });
  }
  EXPECT_EQ(out, std::string(9000, 'k') + "tail");
}

TEST_F(MacroExtractTest, Utf16ScriptsAreScannedAsText) {
  std::string le = "\xFF\xFE";
  // The zero after each character breaks up the marker in the raw bytes, so the hit labelled
  // "text" can only come from the converted form.
  for (char c : std::string("x velk-marker y")) {
    le.push_back(c);
    le.push_back('\0');
  }
  const fs::path ps1 = put("run.ps1", le);
  EXPECT_EQ(paths_of(extract_macros_and_scripts(ps1)), std::vector<std::string>{"Marker@" + ps1.string() + " > text"});

  // Hands out one byte per read and 0 at the end, so each two-byte code unit is split over two
  // reads and the transcoder must carry the first half along.
  struct Text : formats::ByteSource {
    std::string bytes;
    std::size_t at = 0;
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
      const std::size_t n = std::min<std::size_t>(1, std::min(out.size(), bytes.size() - at));  // one byte a time
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
      at += n;
      return n;
    }
  };
  Text be;
  // Big-endian units without a byte order mark; the order is given by the true passed below. They
  // are U+0041, the lone surrogate D83D, U+00E9 and U+20AC, then a single byte that forms no unit.
  // The length 9 is needed because the text starts with a zero byte.
  be.bytes = std::string("\x00" "A" "\xD8\x3D" "\x00\xE9" "\x20\xAC" "\x7F", 9);
  std::string utf8;
  ASSERT_TRUE(transcode_utf16_to_utf8(be, true, [&](std::span<const std::uint8_t> b) {
                utf8.append(b.begin(), b.end());
                return Status{};
              }).ok());
  EXPECT_EQ(utf8, "A\xEF\xBF\xBD\xC3\xA9\xE2\x82\xAC");  // the lone surrogate becomes U+FFFD; the odd byte is dropped
}

TEST_F(MacroExtractTest, Base64RunsOfFortyAndMoreAreScanned) {
  const std::string forty = base64_encode("velk-marker velk-marker velk-mar");  // 32 bytes: 44 characters
  ASSERT_EQ(forty.size(), 44u);
  const std::string exactly40 = base64_encode("velk-marker velk-marker velk");  // 28 bytes: 40 characters
  ASSERT_EQ(exactly40.size(), 40u);
  const fs::path js = put("a.js", "var s = '" + exactly40 + "';");
  EXPECT_EQ(paths_of(extract_macros_and_scripts(js)), std::vector<std::string>{"Marker@" + js.string() + " > base64:1"});
  // 39 characters are one too few, and 42 are no whole number of four-character groups; neither
  // gives a hit.
  EXPECT_TRUE(extract_macros_and_scripts(put("b.js", "'" + exactly40.substr(1) + "'")).empty());  // 39
  EXPECT_TRUE(extract_macros_and_scripts(put("c.js", "'" + exactly40 + "AA'")).empty());          // 42
  // Runs are numbered per file; the in-memory form agrees.
  const std::string two = "'" + exactly40 + "' '" + forty + "'";
  EXPECT_EQ(paths_of(scan_base64_runs("/doc.js", bytes_of(two))),
            (std::vector<std::string>{"Marker@/doc.js > base64:1", "Marker@/doc.js > base64:2"}));
  // A 3 MiB run goes through the spill file and is scanned once.
  std::string payload(2u << 20, 'q');
  // The marker ends the payload, so it is found only if the run is decoded to its last byte. The
  // 2,097,163 bytes encode to 2,796,220 characters, well above the size asserted below.
  payload += "velk-marker";
  const std::string big = base64_encode(payload);
  ASSERT_GT(big.size(), 2u * 1048576u);
  const fs::path bat = put("big.bat", "echo " + big + "\r\n");
  EXPECT_EQ(paths_of(extract_macros_and_scripts(bat)), std::vector<std::string>{"Marker@" + bat.string() + " > base64:1"});
}


TEST_F(MacroExtractTest, Base64RunsFoundTheSameWhateverChunksTheTextComesIn) {
  const std::string run = base64_encode("velk-marker velk-marker velk");  // 40 characters
  // Four runs in 172 characters, the third cut to 39. The last full run is still expected as
  // base64:3, so a run that is too short uses up no number.
  const std::string text = "x='" + run + "';  y=\"" + run + "\"\n" + run.substr(1) + " " + run;
  const std::vector<std::string> whole = paths_of(scan_base64_runs("/t.js", bytes_of(text)));
  ASSERT_EQ(whole, (std::vector<std::string>{"Marker@/t.js > base64:1", "Marker@/t.js > base64:2",
                                             "Marker@/t.js > base64:3"}));
  // A chunk of 1 splits every run at each character, while 41 is longer than a run and moves the
  // cuts to other places in each one.
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 41u}) {
    std::vector<ThreatHit> hits;
    {
      Base64Runs runs("/t.js", hits);
      for (std::size_t at = 0; at < text.size(); at += chunk) {
        runs.feed(bytes_of(text).subspan(at, std::min(chunk, text.size() - at)));
      }
      // The text ends with a run and no character after it closes that run, so without finish the
      // third hit would be missing.
      runs.finish();
    }
    EXPECT_EQ(paths_of(hits), whole) << "chunks of " << chunk;
  }
}
TEST_F(MacroExtractTest, OnlyNonEmptyRegularFilesOfTheThreeClassesAreExamined) {
  const fs::path empty = put("e.js", "");
  const std::vector<ThreatHit> hits = extract_macros_and_scripts(empty);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].detail, "Couldn't check file contents: not a non-empty regular file");
  fs::create_directories(dir() / "folder.doc");
  EXPECT_EQ(extract_macros_and_scripts(dir() / "folder.doc")[0].rule, "Content_Unchecked");
  fs::create_symlink(dir() / "e.js", dir() / "link.vbs");
  EXPECT_EQ(extract_macros_and_scripts(dir() / "link.vbs")[0].detail,
            "Couldn't check file contents: not a non-empty regular file");
  // A file of another class gives no hit at all, even with the marker in it, while a refused
  // script or document gives one that says why.
  EXPECT_TRUE(extract_macros_and_scripts(put("note.txt", "velk-marker")).empty());
  exclude(R"({"exclusionExtensions":["js"]})");
  // An excluded script is reported as unchecked and not passed over in silence.
  EXPECT_EQ(extract_macros_and_scripts(put("x.js", "a"))[0].detail, "Couldn't check file contents: excluded");
}

}  // namespace
}  // namespace velk::scan_ext::test

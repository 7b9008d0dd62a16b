// The scan decision of the service core, over files written by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "fake_clock.h"
#include "fixtures.h"
#include "formats/testing/image_builders.h"
#include "vantrel/engine/service_core.h"
#include "velk/base/bytes.h"
#include "velk/base/entropy.h"
#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/temp_dir.h"

using namespace velk::engine;
using velk::testing::TempDir;
using velk::testing::write_file;

namespace {

// "prevention|reason|rule;rule|score", "inconclusive|message" or "clean".
std::string describe(const ScanOutcome& o) {
  if (const auto* p = std::get_if<velk::ScanPrevention>(&o)) {
    std::string rules;
    for (const auto& r : p->rules) rules += (rules.empty() ? "" : ";") + r;
    char score[32];
    std::snprintf(score, sizeof score, "%.2f", static_cast<double>(p->score));
    return "prevention|" + p->reason + "|" + rules + "|" + score;
  }
  if (const auto* i = std::get_if<velk::ScanInconclusive>(&o)) return "inconclusive|" + i->message;
  return "clean";
}

std::string high_entropy_pe(std::size_t section_size, std::size_t overlay) {
  std::string img = vantrel_test::pe_image({{".text", 512, static_cast<std::uint32_t>(section_size)}},
                                           512 + section_size + overlay);
  img.replace(512, section_size, velk::testing::noise(section_size));
  return img;
}

void set_mtime(const std::filesystem::path& p, time_t t) {
  struct utimbuf tb{t, t};
  ASSERT_EQ(::utime(p.c_str(), &tb), 0);
}

}  // namespace

TEST(ServiceScan, DecisionTable) {
  TempDir dir;
  const std::string e = velk::testing::eicar();
  std::string pe_clean_overlay = vantrel_test::pe_image({{".text", 512, 1024}}, 512 + 1024 + 262144);
  std::string pe_big_overlay = vantrel_test::pe_image({{".text", 512, 1024}}, 512 + 1024 + 262145);
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"eicar.com", e, "prevention|KnownMaliciousHash|sha256:275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f|1.00"},
      {"eicar-lf.com", e + "\n",
       "prevention|KnownMaliciousHash|sha256:" + velk::sha256_hex(e + "\n") + "|1.00"},
      {"inside.txt", "note: " + e + " end", "prevention|deterministic rules prevention|hit:eicar-test|1.00"},
      {"ransom.txt", "vssadmin delete shadows /all",
       "prevention|SignatureMatch|rule:ransom_vssadmin_delete;ransomware:ransom_vssadmin_delete:0.85|0.85"},
      {"inv\xE2\x80\xAE" "fdp.pdf.exe", "calm",
       "prevention|deterministic rules prevention|rules:block;hit:rtl-override-name;hit:double-extension|1.00"},
      {"memo.pdf.exe", "plain words", "inconclusive|inconclusive score=0.70; evidence="},
      {"packed.exe", high_entropy_pe(8192, 0),
       "prevention|structural/heuristic prevention|high-entropy section .text ent=" +
           velk::bin::two_decimals(velk::byte_entropy(velk::bin::as_bytes(velk::testing::noise(8192)))) + "|0.88"},
      {"overlay-edge.exe", pe_clean_overlay, "clean"},
      {"overlay.exe", pe_big_overlay, "inconclusive|inconclusive score=0.70; evidence=large overlay 262145 bytes"},
      {"broken.exe", "MZ" + std::string(100, 'a'), "inconclusive|pe/elf structural invalid: pe-bad-nt"},
      {"empty", "", "clean"},
  };
  auto core = open_service_core({});
  for (const auto& c : cases) {
    write_file(dir / c.name, c.content);
    EXPECT_EQ(describe(service_scan(*core, dir / c.name)), c.want) << c.name;
  }
  EXPECT_EQ(core->scans, std::size(cases));
  EXPECT_EQ(describe(service_scan(*core, dir / "missing")), "inconclusive|path does not exist");
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  // A folder cannot be read as a file (one whose size reads 0 is skipped by
  // the household rules instead).
  EXPECT_EQ(describe(service_scan(*core, dir.path())),
            st.st_size > 0 ? "inconclusive|Couldn't check: no access" : "inconclusive|inspector: skipped");
}

TEST(ServiceScan, HouseholdScoreBandsAndPolicy) {
  TempDir dir;
  auto core = open_service_core({});
  // A household score of exactly 80 is a prevention with score 0.8.
  write_file(dir / "a\xE2\x80\xAE.dat", "calm");
  EXPECT_EQ(describe(service_scan(*core, dir / "a\xE2\x80\xAE.dat")),
            "prevention|deterministic rules prevention|rules:block;hit:rtl-override-name|0.80");
  // A watch score with no other evidence: the message ends with "evidence=".
  write_file(dir / "s.ps1", "iex(x)");
  EXPECT_EQ(describe(service_scan(*core, dir / "s.ps1")), "inconclusive|inconclusive score=0.55; evidence=");

  write_file(dir / "listed.bin", "listed both ways");
  const std::string d = velk::sha256_hex("listed both ways");
  std::string upper = d;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  core->policy.allow.insert(d);
  core->policy.block.insert(d);
  EXPECT_EQ(describe(service_scan(*core, dir / "listed.bin")), "prevention|policy blocklist|sha256:" + d + "|1.00");
  EXPECT_EQ(describe(*policy_lookup(core->policy, upper)), "prevention|policy blocklist|sha256:" + d + "|1.00");
  core->policy.block.clear();
  EXPECT_EQ(describe(*policy_lookup(core->policy, d)), "clean");
  EXPECT_FALSE(policy_lookup(PolicyLists{}, d));
}

// A script technique deep in a large file: told in text, not in an image,
// whichever window it lies in.
TEST(ServiceScan, ScriptTellsPastThePrefixFollowTheFileKind) {
  TempDir dir;
  auto core = open_service_core({});
  const std::string bypass = "GetType('System.Management.Automation.AmsiUtils').GetField('amsiInitFailed')";
  const std::size_t size = 12 * 1024 * 1024;
  std::string text(size, 'a');
  text.replace(10 * 1024 * 1024, bypass.size(), bypass);
  write_file(dir / "big.ps1", text);
  EXPECT_EQ(describe(service_scan(*core, dir / "big.ps1")),
            "prevention|SignatureMatch|rule:evasion_amsi;evasion:evasion_amsi:0.85|0.85");
  std::string img = vantrel_test::pe_image({{".text", 512, 512}}, size);
  img.replace(10 * 1024 * 1024, bypass.size(), bypass);
  write_file(dir / "big.dll", img);
  EXPECT_FALSE(describe(service_scan(*core, dir / "big.dll")).starts_with("prevention|SignatureMatch"));
}

TEST(ServiceScan, WindowScanFindsTellsPastThePrefixAndAcrossEdges) {
  TempDir dir;
  auto core = open_service_core({});
  const std::size_t size = 20 * 1024 * 1024;
  const std::string tell = "vssadmin delete shadows";
  const std::string want =
      "prevention|SignatureMatch|rule:ransom_vssadmin_delete;ransomware:ransom_vssadmin_delete:0.85|0.85";
  // Past the first 4 MiB; across the edge of the first window; and the
  // self-test string across the edge of the second window.
  const std::size_t second_edge = 2 * 8388608 - 65536;
  const std::pair<std::size_t, std::string> placements[] = {
      {12 * 1024 * 1024, tell}, {8388608 - 10, tell}, {second_edge - 30, velk::testing::eicar()}};
  for (const auto& [at, text] : placements) {
    std::string content(size, 'a');
    content.replace(at, text.size(), text);
    const auto path = dir / ("big-" + std::to_string(at));
    write_file(path, content);
    const std::string got = describe(service_scan(*core, path));
    if (text == tell) {
      EXPECT_EQ(got, want) << at;
    } else {
      EXPECT_EQ(got, "prevention|deterministic rules prevention|hit:eicar-test|1.00") << at;
    }
  }
  // The ladder digest of a large file covers its first 4 MiB only.
  std::string head(4194304, 'q');
  std::string content = head + std::string(1000, 'r');
  write_file(dir / "head", content);
  hash_ladder_insert(core->ladder, velk::sha256(head));
  EXPECT_EQ(describe(service_scan(*core, dir / "head")),
            "prevention|KnownMaliciousHash|sha256:" + velk::sha256_hex(head) + "|1.00");
  // A clean large file: the whole-file digest is streamed, the cache keeps it.
  std::string calm(9 * 1024 * 1024, 'c');
  write_file(dir / "calm", calm);
  EXPECT_EQ(describe(service_scan(*core, dir / "calm")), "clean");
  const auto hits = core->cache.counters().hits;
  EXPECT_EQ(describe(service_scan(*core, dir / "calm")), "clean");
  EXPECT_EQ(core->cache.counters().hits, hits + 1);
}

TEST(ServiceScan, VerdictCache) {
  TempDir dir;
  auto core = open_service_core({});
  const auto p = dir / "note.txt";
  write_file(p, "vssadmin delete shadows");
  set_mtime(p, 1700000000);
  const std::string first = describe(service_scan(*core, p));
  ASSERT_TRUE(first.starts_with("prevention|SignatureMatch"));
  // Same size and modification time, different content: answered from the
  // cache without reading the file.
  write_file(p, std::string(23, 'x'));
  set_mtime(p, 1700000000);
  EXPECT_EQ(describe(service_scan(*core, p)), first);
  EXPECT_EQ(core->cache.counters().hits, 1u);
  // A new modification time scans again.
  set_mtime(p, 1700000100);
  EXPECT_EQ(describe(service_scan(*core, p)), "clean");

  // Inconclusive outcomes are never kept.
  write_file(dir / "w.ps1", "iex(x)");
  service_scan(*core, dir / "w.ps1");
  const auto before = core->cache.counters();
  service_scan(*core, dir / "w.ps1");
  EXPECT_EQ(core->cache.counters().hits, before.hits);
  EXPECT_EQ(core->inconclusives, 2u);
  // A missing path is never looked up or stored.
  service_scan(*core, dir / "missing");
  EXPECT_EQ(core->cache.counters().misses, before.misses + 1);

  // Two paths to one content are two entries.
  write_file(dir / "one", "same");
  write_file(dir / "two", "same");
  service_scan(*core, dir / "one");
  service_scan(*core, dir / "two");
  EXPECT_EQ(core->cache.counters().entries, before.entries + 2);
}

TEST(VerdictCache, EvictsTheLeastRecentlyUsedWhenFull) {
  velk::platform::testing::FakeClock clock;
  clock.set_auto_advance(std::chrono::milliseconds(1));
  velk::platform::ScopedOverride<velk::platform::Clock> use_clock(clock);
  VerdictCache cache(3);
  auto id = [](std::uint64_t n) { return FileIdentity{0, n, 1, 1}; };
  const std::string digest(64, 'a');
  for (std::uint64_t n = 1; n <= 3; ++n) cache.store_known(id(n), digest, ScanClean{});
  ASSERT_TRUE(cache.lookup(id(1)));  // 2 is now the least recently used
  cache.store_known(id(3), digest, ScanPrevention{"r", {}, 1.0f});  // present: refresh only
  EXPECT_EQ(cache.counters().evictions, 0u);
  cache.store_known(id(4), digest, ScanClean{});
  EXPECT_EQ(cache.counters().evictions, 1u);
  EXPECT_FALSE(cache.lookup(id(2)));
  EXPECT_TRUE(cache.lookup(id(1)));
  EXPECT_TRUE(std::holds_alternative<velk::ScanPrevention>(*cache.lookup(id(3))));
  cache.store_known(id(5), digest, inconclusive_outcome("no"));
  EXPECT_FALSE(cache.lookup(id(5)));
}

TEST(ServiceScan, ACleanAnswerHandsBackTheOpenFile) {
  TempDir dir;
  auto core = open_service_core({});
  auto bytes_of = [](const std::optional<CleanFile>& f) {
    return f ? std::string(f->leading().begin(), f->leading().end()) : std::string("<none>");
  };
  auto read_at = [](const CleanFile& f, std::uint64_t off, std::size_t len) {
    std::vector<std::uint8_t> out(len);
    return f.read_at(off, out) ? std::string(out.begin(), out.end()) : std::string("<failed>");
  };

  write_file(dir / "small", "plain words");
  std::optional<CleanFile> small;
  EXPECT_EQ(describe(service_scan(*core, dir / "small", small)), "clean");
  ASSERT_TRUE(small);
  EXPECT_EQ(bytes_of(small), "plain words");
  EXPECT_EQ(small->size(), 11u);
  EXPECT_EQ(read_at(*small, 6, 5), "words");
  EXPECT_EQ(read_at(*small, 6, 6), "<failed>");  // past the end
  // Answered from the cache, without a read of its own: the file is opened
  // and its start read for the caller.
  std::optional<CleanFile> again;
  const auto hits = core->cache.counters().hits;
  EXPECT_EQ(describe(service_scan(*core, dir / "small", again)), "clean");
  EXPECT_EQ(core->cache.counters().hits, hits + 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(bytes_of(again), "plain words");
  EXPECT_EQ(read_at(*again, 0, 5), "plain");

  // A large file: its first 4 MiB, the bytes of the first window, and the
  // rest read from the same open file, at most 4 MiB at once.
  std::string large = std::string(kPrefixBytes, 'a') + std::string(kWindowBytes, 'b');
  large[0] = 'A';
  large[kPrefixBytes - 1] = 'Z';
  large[kPrefixBytes + 100] = 'C';
  write_file(dir / "large", large);
  std::optional<CleanFile> start;
  EXPECT_EQ(describe(service_scan(*core, dir / "large", start)), "clean");
  ASSERT_TRUE(start);
  EXPECT_EQ(bytes_of(start), large.substr(0, kPrefixBytes));
  EXPECT_EQ(start->size(), large.size());
  std::filesystem::remove(dir / "large");  // the file stays open
  EXPECT_EQ(read_at(*start, kPrefixBytes + 99, 3), "bCb");
  EXPECT_EQ(read_at(*start, 0, kPrefixBytes + 1), "<failed>");

  // Nothing for any other answer.
  write_file(dir / "eicar.com", velk::testing::eicar());
  std::optional<CleanFile> none;
  EXPECT_TRUE(describe(service_scan(*core, dir / "eicar.com", none)).starts_with("prevention|"));
  EXPECT_FALSE(none);
  EXPECT_EQ(describe(service_scan(*core, dir / "missing", none)), "inconclusive|path does not exist");
  EXPECT_FALSE(none);
}

// High entropy reads as packed code only in code: never in the loader's,
// linker's and debugger's tables or in resources, and in data only beside a
// writable-and-executable section. The role comes from the section's flags
// first, so a name cannot hide code.
TEST(ServiceScan, HighEntropyCountsInCodeNotInTablesOrData) {
  using velk::testimg::ElfSection;
  TempDir dir;
  auto core = open_service_core({});
  const velk::testimg::Buf hot = velk::testimg::cyclic(8192);
  const std::string elf_hot = "prevention|structural/heuristic prevention|high-entropy section s2 ent=8.00|0.88";
  struct ElfCase {
    const char* label;
    std::vector<ElfSection> extra;  // after a small plain .text
    std::string want;
  };
  const ElfCase elf_cases[] = {
      {"gnu_debugdata", {ElfSection{".gnu_debugdata", 1, hot}}, "clean"},
      {"zdebug", {ElfSection{".zdebug_info", 1, hot}}, "clean"},
      {"compressed", {ElfSection{".debug_info", 1, hot, 0, 0, 0x800}}, "clean"},
      {"nobits", {ElfSection{".text", 8, hot}}, "clean"},
      {"gnu_hash", {ElfSection{".gnu.hash", 0x6ffffff6, hot, 0, 0, 2}}, "clean"},
      {"dynsym", {ElfSection{".dynsym", 11, hot, 0, 24, 2}}, "clean"},
      {"note", {ElfSection{".note.gnu.build-id", 7, hot, 0, 0, 2}}, "clean"},
      {"rela", {ElfSection{".rela.dyn", 4, hot, 0, 24, 2}}, "clean"},
      {"eh_frame", {ElfSection{".eh_frame", 1, hot, 0, 0, 2}}, "clean"},
      {"rodata", {ElfSection{".rodata", 1, hot, 0, 0, 2}}, "clean"},
      {"data", {ElfSection{".data", 1, hot, 0, 0, 3}}, "clean"},
      {"code", {ElfSection{".text.hot", 1, hot, 0, 0, 6}}, elf_hot},
      {"code by flags", {ElfSection{".rodata", 1, hot, 0, 0, 6}}, elf_hot},
      {"rodata beside wx", {ElfSection{".rodata", 1, hot, 0, 0, 2}, ElfSection{".wx", 1, velk::testimg::filled(64), 0, 0, 7}},
       elf_hot},
  };
  for (const ElfCase& c : elf_cases) {
    velk::testimg::ElfSpec spec;
    spec.sections = {ElfSection{".text", 1, velk::testimg::filled(64), 0, 0, 6}};
    spec.sections.insert(spec.sections.end(), c.extra.begin(), c.extra.end());
    const velk::testimg::Buf img = velk::testimg::build_elf(spec);
    write_file(dir / c.label, std::string(img.begin(), img.end()));
    EXPECT_EQ(describe(service_scan(*core, dir / c.label)), c.want) << c.label;
  }

  // PE: compressed icons in .rsrc and constants in .rdata (initialised,
  // read-only data) are not packed code; an executable section is, whatever
  // its name.
  const std::string noise = velk::testing::noise(8192);
  const double ent = velk::byte_entropy(velk::bin::as_bytes(noise));
  const auto pe_hot = [&](const char* name) {
    return "prevention|structural/heuristic prevention|high-entropy section " + std::string(name) +
           " ent=" + velk::bin::two_decimals(ent) + "|0.88";
  };
  struct PeCase {
    const char* label;
    std::vector<vantrel_test::Section> sections;
    std::string want;
  };
  const PeCase pe_cases[] = {
      {"rsrc.exe", {{".text", 512, 512}, {".rsrc", 1024, 8192, 0x40000040}}, "clean"},
      {"rdata.exe", {{".text", 512, 512}, {".rdata", 1024, 8192, 0x40000040}}, "clean"},
      {"reloc.exe", {{".text", 512, 512}, {".reloc", 1024, 8192, 0x42000040}}, "clean"},
      {"code-named-rsrc.exe", {{".text", 512, 512}, {".rsrc", 1024, 8192, 0x60000020}}, pe_hot(".rsrc")},
      // The household rules see the hot .rdata and the writable code first.
      {"rdata-beside-wx.exe", {{".text", 512, 512, 0xE0000020}, {".rdata", 1024, 8192, 0x40000040}},
       "prevention|deterministic rules prevention|rules:block;hit:packed-section;hit:rwx-section|0.80"},
  };
  for (const PeCase& c : pe_cases) {
    std::string img = vantrel_test::pe_image(c.sections, 1024 + 8192);
    img.replace(1024, 8192, noise);
    write_file(dir / c.label, img);
    EXPECT_EQ(describe(service_scan(*core, dir / c.label)), c.want) << c.label;
  }
}

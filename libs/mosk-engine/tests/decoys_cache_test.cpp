/*
 * Exercises the decoy files and the cache of protected copies against real files in a temporary
 * folder. The decoy tests plant files, save and reload their records and count the damaged ones.
 * The cache tests cover the byte budget, the eviction of old copies, what opening does with blobs
 * left by an earlier run, and which files protect_write copies. The cache state has to stay in
 * step throughout: the list of copies, bytes_held, next_blob and the numbered blob files on disk
 * describe the same thing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/mosk/decoys.h"
#include "velk/mosk/runtime.h"
#include "velk/mosk/write_cache.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::mosk {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::TempDir;
using velk::testing::write_file;

// A runtime with the given roots and a cache under `dir`, as the opener builds it.
MoskRuntime runtime_in(const fs::path& dir, std::vector<fs::path> roots, CacheBudget budget) {
  MoskRuntime rt;
  rt.config.protected_roots = std::move(roots);
  // Only the file's location is set here. The records start empty, so a test that wants those of
  // an earlier run has to call load_decoys itself.
  rt.decoys.file = dir / "mosk" / "decoys.json";
  auto cache = open_write_cache(dir / "mosk" / "protected-writes", budget);
  // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and this
  // function returns a runtime. If opening fails, the runtime keeps its default cache.
  EXPECT_TRUE(cache.ok());
  if (cache) rt.cache = std::move(*cache);
  return rt;
}

TEST(MoskDecoys, PlantsThreePerRootInOrderAndNeverTwice) {
  TempDir dir;
  std::vector<fs::path> roots;
  for (const char* name : {"Documents", "Desktop", "Pictures"}) {
    roots.push_back(dir / name);
    fs::create_directories(roots.back());
  }
  // A file that already occupies one of the nine decoy names. It must survive with its content,
  // which leaves 3 * 3 - 1 = 8 files to create.
  ASSERT_TRUE(write_file(roots[1] / ".~velk-host.pdf", "mine"));
  MoskRuntime rt = runtime_in(dir.path(), roots, CacheBudget::fixed(0));

  auto created = plant_decoys(rt);
  ASSERT_TRUE(created.ok()) << created.error();
  ASSERT_EQ(created->size(), 8u);
  // The list runs root by root, and within a root docx, xlsx, pdf. Documents fills indexes 0 to 2,
  // and Desktop only 3 and 4 because its pdf was taken, so index 4 is Desktop's xlsx.
  EXPECT_EQ((*created)[0], roots[0] / ".~velk-host.docx");
  EXPECT_EQ((*created)[2], roots[0] / ".~velk-host.pdf");
  EXPECT_EQ((*created)[4], roots[1] / ".~velk-host.xlsx");
  EXPECT_EQ(read_file(roots[1] / ".~velk-host.pdf"), "mine");  // not ours: untouched, no record
  EXPECT_FALSE(is_decoy(rt.decoys, roots[1] / ".~velk-host.pdf"));
  for (const fs::path& p : *created) {
    EXPECT_EQ(read_file(p), kDecoyContent);
    EXPECT_EQ(rt.decoys.records.at(p).sha256, content_sha256_hex(kDecoyContent));
  }
  EXPECT_EQ(kDecoyContent.size(), 148u);
  EXPECT_FALSE(is_decoy(rt.decoys, dir / "documents" / ".~velk-host.docx"));  // exact, component-wise

  // The file on disk holds the records sorted by path, two-space indented.
  const DecoySet loaded = load_decoys(rt.decoys.file);
  EXPECT_EQ(loaded.records.size(), 8u);
  const std::string text = read_file(rt.decoys.file);
  EXPECT_EQ(text.rfind("[\n  {\n    \"path\": ", 0), 0u) << text;
  // The order on disk is that of the sorted paths and not that of creation: Documents was planted
  // first, yet Desktop comes first in the file.
  EXPECT_LT(text.find("Desktop/.~velk-host.docx"), text.find("Documents/.~velk-host.docx"));

  // A second planting with the records held creates and rewrites nothing,
  // even for a decoy that has gone.
  fs::remove(roots[0] / ".~velk-host.docx");
  // The text is kept before the second run so that the comparison below shows the file was left
  // byte for byte as it was, with the record of the removed decoy still in it.
  const std::string before = read_file(rt.decoys.file);
  MoskRuntime again = runtime_in(dir.path(), roots, CacheBudget::fixed(0));
  again.decoys = load_decoys(again.decoys.file);
  auto second = plant_decoys(again);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->empty());
  EXPECT_FALSE(fs::exists(roots[0] / ".~velk-host.docx"));
  EXPECT_EQ(read_file(rt.decoys.file), before);
  // The record outlives its file, so the loss is counted. Planting the decoy again would bring
  // this count back to 0 and hide that it had gone.
  EXPECT_EQ(damaged_decoy_count(again.decoys), 1u);
}

TEST(MoskDecoys, IntegrityCountsMissingChangedAndOverlong) {
  TempDir dir;
  // The records are filled in by hand below and plant_decoys is not involved, so each row controls
  // what is on disk against the same recorded digest.
  DecoySet set{.file = dir / "decoys.json", .records = {}};
  const std::string digest = content_sha256_hex(kDecoyContent);
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    bool damaged;
  };
  const Case cases[] = {{"intact", std::string(kDecoyContent), false},
                        {"changed", "encrypted", true},
                        {"missing", "", true},
                        {"overlong", std::string(kDecoyContent) + std::string(5000, 'x'), true}};
  EXPECT_EQ(damaged_decoy_count(set), 0u);  // no records: healthy
  std::size_t expected = 0;
  for (const Case& c : cases) {
    const fs::path p = dir / c.name;
    if (!c.content.empty()) {
      ASSERT_TRUE(write_file(p, c.content));
    }
    // Records pile up from row to row and are not reset, so the expected count runs 0, 1, 2, 3.
    // Each step also shows that the earlier rows are still judged the same.
    set.records.insert_or_assign(p, DecoyRecord{.path = p, .sha256 = digest});
    expected += c.damaged ? 1 : 0;
    EXPECT_EQ(damaged_decoy_count(set), expected) << c.name;
  }
}

TEST(MoskDecoys, LoadingTakesOnlyAWellFormedArray) {
  const std::string h(64, 'a');
  struct Case {
    std::string json;
    std::vector<std::string> paths;  // expected keys, in order
  };
  // One bad element or trailing text discards the whole input and not just that entry: a repeated
  // key, a missing digest and the stray "x" all give an empty set. An entry may be an object or a
  // two-element array, and an unknown key is ignored. Paths come back sorted, so "/b" listed
  // before "/a" yields "/a", "/b".
  const std::vector<Case> cases = {
      {"[]", {}},
      {"{}", {}},
      {"[{\"path\":\"/a\",\"sha256\":\"" + h + "\"}] x", {}},
      {"[{\"path\":\"/a\",\"path\":\"/b\",\"sha256\":\"" + h + "\"}]", {}},
      {"[{\"path\":\"/a\"}]", {}},
      {"[[\"/b\",\"" + h + "\"], {\"sha256\":\"" + h + "\",\"path\":\"/a\",\"extra\":1}]\n", {"/a", "/b"}},
      {"[[\"/a\",\"1\"],[\"/a\",\"2\"]]", {"/a"}},
  };
  for (const Case& c : cases) {
    const DecoySet set = parse_decoys(c.json, "decoys.json");
    std::vector<std::string> got;
    for (const auto& [p, r] : set.records) got.push_back(p.string());
    EXPECT_EQ(got, c.paths) << c.json;
  }
  // When a path is listed twice, the later entry replaces the earlier one.
  EXPECT_EQ(parse_decoys("[[\"/a\",\"1\"],[\"/a\",\"2\"]]", "d").records.at("/a").sha256, "2");

  TempDir dir;
  EXPECT_TRUE(load_decoys(dir / "missing.json").records.empty());
  // The padding is blank space inside the array, so the text is still valid JSON. Its size alone,
  // above kDecoysFileMaxBytes, makes the loader return an empty set.
  std::string big = "[[\"/a\",\"" + h + "\"]" + std::string(kDecoysFileMaxBytes, ' ') + "]";
  ASSERT_TRUE(write_file(dir / "big.json", big));
  EXPECT_TRUE(load_decoys(dir / "big.json").records.empty());
}

TEST(MoskCache, BudgetsAndEvictionOldestFirst) {
  // The fraction is taken of 1 GiB: 0.1 * 1073741824 = 107374182.4, cut down to a whole number.
  // Values above 1 are held at the full GiB, and negative values and NaN give a budget of 0.
  EXPECT_EQ(CacheBudget::of_fraction(0.1).byte_limit(), 107'374'182u);
  EXPECT_EQ(CacheBudget::of_fraction(2.0).byte_limit(), 1'073'741'824u);
  EXPECT_EQ(CacheBudget::of_fraction(-1.0).byte_limit(), 0u);
  EXPECT_EQ(CacheBudget::of_fraction(std::nan("")).byte_limit(), 0u);
  EXPECT_EQ(CacheBudget::fixed(100).byte_limit(), 100u);

  struct Case {
    // Sizes in the order the copies were made, oldest first, which is the order of eviction.
    std::vector<std::uint64_t> held;
    std::uint64_t incoming;
    std::uint64_t limit;
    std::vector<std::uint64_t> kept;
  };
  // In the first row 60 + 30 + 50 = 140 is over 100, and dropping the 60 leaves 80. In the second,
  // 90 + 10 reaches exactly 100, which still fits. In the last, 10 + UINT64_MAX would wrap round
  // to 9 and seem to fit, so the sum must stop at the maximum for the cache to be emptied.
  const Case cases[] = {
      {{60, 30}, 50, 100, {30}},        // evicts the 60 first, then holds 80 with the new file
      {{60, 30}, 10, 100, {60, 30}},    // fits as it is
      {{60, 30}, 200, 100, {}},         // empties the cache
      {{10}, UINT64_MAX, 100, {}},      // saturating sum
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteCache cache;
    for (std::uint64_t size : c.held) {
      const fs::path blob = dir / (std::to_string(cache.next_blob) + ".bin");
      ASSERT_TRUE(write_file(blob, std::string(size, 'x')));
      // The blob's path was built from next_blob just above, and the counter moves on only here,
      // so the file name and blob_number agree.
      cache.copies.push_back(ProtectedCopy{.original = "/o", .blob = blob, .sha256 = "", .blob_number = cache.next_blob++,
                                           .size = size, .pid = 1});
      cache.bytes_held += size;
    }
    evict_for(cache, c.incoming, c.limit);
    std::vector<std::uint64_t> kept;
    std::uint64_t sum = 0;
    for (const auto& copy : cache.copies) {
      kept.push_back(copy.size);
      sum += copy.size;
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(cache.bytes_held, sum);
    // Blobs are numbered from 0 in order of age, so the evicted ones are exactly the first held
    // minus kept numbers. Their files must be gone as well as their entries.
    for (std::uint64_t i = 0; i < c.held.size() - c.kept.size(); ++i) {
      EXPECT_FALSE(fs::exists(dir / (std::to_string(i) + ".bin")));
    }
    // Each row starts a new cache that numbers from 0 again, so blobs left by the row before would
    // be mistaken for its own.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
  }
}

TEST(MoskCache, OpeningKeepsAnEarlierRunsBlobsAside) {
  TempDir dir;
  const fs::path folder = dir / "protected-writes";
  fs::create_directories(folder / "previous-run");
  ASSERT_TRUE(write_file(folder / "previous-run" / "0.bin", "older run"));
  // Only names that end in lower-case ".bin" are treated as blobs, numbered or not. "7.BIN" and
  // "x.bin.tmp" stay where they are.
  for (const char* name : {"7.bin", "notes.bin", "7.BIN", "x.bin.tmp"}) ASSERT_TRUE(write_file(folder / name, name));
  auto cache = open_write_cache(folder, CacheBudget::fixed(100));
  ASSERT_TRUE(cache.ok()) << cache.error();
  // The earlier blobs are not taken back into the cache: it starts empty and numbers from 0.
  // Moving the old files away frees those names, which matters because a copy is not written over
  // an existing name.
  EXPECT_EQ(cache->next_blob, 0u);
  EXPECT_EQ(cache->bytes_held, 0u);
  EXPECT_FALSE(fs::exists(folder / "7.bin"));
  EXPECT_FALSE(fs::exists(folder / "notes.bin"));
  EXPECT_TRUE(fs::exists(folder / "7.BIN"));
  EXPECT_TRUE(fs::exists(folder / "x.bin.tmp"));
  EXPECT_EQ(read_file(folder / "previous-run" / "7.bin"), "7.bin");
  EXPECT_EQ(read_file(folder / "previous-run" / "notes.bin"), "notes.bin");
  EXPECT_FALSE(fs::exists(folder / "previous-run" / "0.bin"));  // the older one is replaced

  // Nothing left to keep: the kept copies stay.
  ASSERT_TRUE(open_write_cache(folder, CacheBudget::fixed(100)).ok());
  // The first opening replaced previous-run, but a second one with no blobs to move must leave it
  // alone. Otherwise two restarts in a row would lose the kept copies.
  EXPECT_TRUE(fs::exists(folder / "previous-run" / "7.bin"));
  ASSERT_TRUE(open_write_cache(dir / "fresh" / "cache", CacheBudget::fixed(1)).ok());
  // Missing parent folders are created too, and only the owner may enter the cache, since it holds
  // copies of the user's files.
  EXPECT_EQ(velk::testing::mode_of(dir / "fresh" / "cache"), 0700u);

  ASSERT_TRUE(write_file(dir / "a-file", "x"));
  EXPECT_FALSE(open_write_cache(dir / "a-file", CacheBudget::fixed(1)).ok());
}

TEST(MoskCache, ProtectWriteCopiesOnlyPlainFilesOfProtectedFolders) {
  TempDir dir;
  const fs::path docs = dir / "home" / "Documents";
  const fs::path outside = dir / "tmp";
  fs::create_directories(docs / "sub");
  fs::create_directories(outside);
  ASSERT_TRUE(write_file(docs / "report.txt", "report"));
  ASSERT_TRUE(write_file(docs / "budget.xlsx", std::string(40, 'b')));
  // At 200 bytes this file can never fit a budget of 100, so it must be passed over rather than
  // empty the cache for nothing.
  ASSERT_TRUE(write_file(docs / "huge.bin", std::string(200, 'h')));
  ASSERT_TRUE(write_file(docs / "renamed.locked", "produced by the attacker"));
  ASSERT_TRUE(write_file(docs / ".~velk-host.docx", kDecoyContent));
  ASSERT_TRUE(write_file(outside / "tmp.txt", "temp"));
  fs::create_symlink(outside / "tmp.txt", docs / "link.txt");

  MoskRuntime rt = runtime_in(dir.path(), {dir / "home" / "Documents"}, CacheBudget::fixed(100));
  rt.decoys.records.insert_or_assign(docs / ".~velk-host.docx", DecoyRecord{.path = docs / ".~velk-host.docx",
                                                                           .sha256 = ""});
  // Marks renamed.locked as the result of a rename by pid 42. For that process it is not an
  // original worth keeping, so it is left out.
  rt.cache.renames.push_back(RenameRecord{.source = docs / "renamed", .pid = 42, .destination = docs / "renamed.locked"});
  // protect_write looks in the folders a process recently used. The folder outside the protected
  // root is listed as well, to show that recent use alone is not enough.
  rt.recent_folders[42] = {outside, docs};
  protect_write(rt, 7, 1);  // no recent folders: nothing
  EXPECT_TRUE(rt.cache.copies.empty());

  protect_write(rt, 42, 1);
  std::vector<std::string> copied;
  for (const auto& c : rt.cache.copies) {
    copied.push_back(c.original.filename().string());
    EXPECT_EQ(read_file(c.blob), read_file(c.original));
    EXPECT_EQ(c.sha256, content_sha256_hex(read_file(c.original)));
    EXPECT_EQ(c.pid, 42u);
    EXPECT_EQ(velk::testing::mode_of(c.blob), 0600u);
  }
  // The order in which a folder is listed is not specified, so the names are sorted before
  // comparing.
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{"budget.xlsx", "report.txt"}));
  // 6 bytes of report.txt and 40 of budget.xlsx.
  EXPECT_EQ(rt.cache.bytes_held, 46u);
  EXPECT_EQ(rt.cache.next_blob, 2u);
  EXPECT_EQ(protected_file_count(rt.cache), 2u);

  // Again for the same process: nothing new. Another process (pid 0 too) gets
  // its own copies (the rename of pid 42 is not its own), evicting the
  // oldest to stay within 100 bytes.
  protect_write(rt, 42, 2);
  EXPECT_EQ(rt.cache.copies.size(), 2u);
  rt.recent_folders[0] = {docs};
  protect_write(rt, 0, 3);
  // Pid 0 copies three files, renamed.locked among them, so numbering goes from 2 to 5. They add 6
  // + 40 + 24 = 70 bytes to the 46 held, 116 in all, which forces older copies out.
  EXPECT_EQ(rt.cache.next_blob, 5u);
  EXPECT_LE(rt.cache.bytes_held, 100u);
  // This counts distinct originals and not copies. If the 40-byte copy happens to be the oldest,
  // dropping it is enough and four copies remain, yet they still belong to three files.
  EXPECT_EQ(protected_file_count(rt.cache), 3u);
}

TEST(MoskCache, APlantedLinkNeverRedirectsABlob) {
  TempDir dir;
  const fs::path docs = dir / "Documents";
  fs::create_directories(docs);
  ASSERT_TRUE(write_file(docs / "a.txt", "secret"));
  ASSERT_TRUE(write_file(dir / "victim", "victim"));
  MoskRuntime rt = runtime_in(dir.path(), {docs}, CacheBudget::fixed(100));
  // The link sits at the very name the first blob will get, and it points to a file outside the
  // cache.
  fs::create_symlink(dir / "victim", rt.cache.folder / "0.bin");
  // The copy has to create its target as a new file and fail if the name exists in any form.
  // Opening it normally would follow the link and overwrite the victim.
  EXPECT_EQ(copy_with_digest(docs / "a.txt", rt.cache.folder / "0.bin").error(), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "victim"), "victim");

  // protect_write drops the failed blob (the link itself) and records nothing.
  rt.recent_folders[5] = {docs};
  protect_write(rt, 5, 1);
  EXPECT_EQ(read_file(dir / "victim"), "victim");
  EXPECT_TRUE(rt.cache.copies.empty());
  // is_symlink looks at the link itself, whereas exists would follow it to the victim.
  EXPECT_FALSE(fs::is_symlink(rt.cache.folder / "0.bin"));
  // The failed try did not use up its number, so this one writes 0.bin again, now as a plain file.
  protect_write(rt, 5, 2);  // the next try copies
  ASSERT_EQ(rt.cache.copies.size(), 1u);
  EXPECT_EQ(read_file(rt.cache.folder / "0.bin"), "secret");
}

}  // namespace
}  // namespace velk::mosk

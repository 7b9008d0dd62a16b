// Compound files through structured storage, and the UTF-16 command line.
#include <gtest/gtest.h>

#include <objbase.h>

#include <algorithm>
#include <string>

#include "velk/platform/compound_file.h"
#include "velk/platform/program_arguments.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"
#include "win_test_support.h"

namespace velk::platform {
namespace {

// A compound file with a root stream and a stream inside a storage, written
// with the system's own writer.
void write_document(const std::filesystem::path& path) {
  ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) || true);
  IStorage* root = nullptr;
  // ASSERT macros return from the enclosing function, so this helper has to be void. A failure
  // here ends the helper but not the test that called it.
  ASSERT_EQ(::StgCreateStorageEx(path.wstring().c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                 STGFMT_DOCFILE, 0, nullptr, nullptr, IID_IStorage, reinterpret_cast<void**>(&root)),
            S_OK);
  IStream* top = nullptr;
  // Structured storage requires the exclusive sharing mode for streams and storages opened inside
  // another storage.
  ASSERT_EQ(root->CreateStream(L"WordDocument", STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &top), S_OK);
  top->Write("top", 3, nullptr);
  top->Release();
  IStorage* macros = nullptr;
  ASSERT_EQ(root->CreateStorage(L"Macros", STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &macros), S_OK);
  IStream* vba = nullptr;
  ASSERT_EQ(macros->CreateStream(L"VBA", STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &vba), S_OK);
  // Streams under 4096 bytes are kept in the format's mini stream and larger ones in ordinary
  // sectors, so 3 and 70000 bytes cover both layouts. The large one also forces read_all to loop
  // over its 4096-byte buffer.
  const std::string body(70000, 'v');
  vba->Write(body.data(), static_cast<ULONG>(body.size()), nullptr);
  vba->Release();
  macros->Release();
  root->Commit(STGC_DEFAULT);
  // The root was opened for exclusive use, so its last reference has to go before the test can
  // open the file again.
  root->Release();
}

// Reads until a call returns 0 bytes. An error is recorded and ends the loop with the text so far,
// because ASSERT cannot be used in a function that returns a value.
std::string read_all(CompoundStream& s) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = s.read(buf);
    EXPECT_TRUE(n) << n.error();
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(WinCompoundFiles, ListsAndReadsStoragesAndStreamsFromFilesAndBytes) {
  velk::testing::TempDir dir;
  const auto path = dir.path() / "doc.doc";
  write_document(path);
  auto from_file = compound_files().open_file(path);
  ASSERT_TRUE(from_file) << from_file.error();
  auto from_bytes = compound_files().open_bytes(velk::testing::read_file(path));
  ASSERT_TRUE(from_bytes) << from_bytes.error();
  // The raw pointers are borrowed; from_file and from_bytes keep ownership for the whole loop.
  for (auto* storage : {from_file->get(), from_bytes->get()}) {
    SCOPED_TRACE(storage == from_file->get() ? "from the file" : "from bytes");
    auto nodes = storage->nodes();
    // Sorting makes the checks independent of listing order. "Macros" sorts before "Macros/VBA"
    // because it is a prefix of it.
    std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    // Two streams and one storage; the root is not listed as a node.
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].path, "Macros");
    EXPECT_TRUE(nodes[0].storage);
    EXPECT_EQ(nodes[1].path, "Macros/VBA");
    EXPECT_FALSE(nodes[1].storage);
    EXPECT_EQ(nodes[2].path, "WordDocument");
    auto vba = storage->open_stream("Macros/VBA");
    ASSERT_TRUE(vba) << vba.error();
    EXPECT_EQ((*vba)->size(), 70000u);
    // Compared inside EXPECT_TRUE so that a failure does not print 70000 characters.
    EXPECT_TRUE(read_all(**vba) == std::string(70000, 'v'));
    auto missing = storage->open_stream("Macros/Nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "stream not found: Macros/Nope");
  }
}

TEST(WinCompoundFiles, RefusesWhatIsNotACompoundFile) {
  velk::testing::TempDir dir;
  // 600 bytes are more than the format's 512-byte header, so here the content has to be refused,
  // not the length.
  velk::testing::write_file(dir.path() / "plain.txt", std::string(600, 'x'));
  EXPECT_FALSE(compound_files().open_file(dir.path() / "plain.txt"));
  EXPECT_FALSE(compound_files().open_bytes("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1 truncated"));
  EXPECT_FALSE(compound_files().open_bytes(""));
}

TEST(WinProgramArguments, ComeFromTheUtf16CommandLineAsUtf8) {
  // This test program's own command line: its first argument is the program.
  char arg0[] = "ignored";
  char* argv[] = {arg0, nullptr};
  // The array passed in holds only "ignored", so finding the program's name in the result shows
  // that it came from the process's own command line.
  const auto args = program_arguments(1, argv);
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("velk_platform_win_tests"), std::string::npos) << args[0];
}

}  // namespace
}  // namespace velk::platform

// Fuzz entry: the same bytes read as a zip, a tar and a gzip file, with every
// member scanned by a chunk scan that only looks at the bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "fake_folders.h"
#include "scanning/scan_modes/archive_inspection.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace {

// A folder of its own for the input and, as the temporary folder, for the
// member files.
struct FuzzFolders {
  velk::testing::TempDir dir;
  velk::platform::testing::FakeFolders folders{dir.path()};
  velk::platform::ScopedOverride<velk::platform::Folders> use{folders};
};

const std::filesystem::path& work_dir() {
  static FuzzFolders state;
  return state.dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = work_dir() / "input";
  velk::testing::write_file(file, std::span<const std::uint8_t>(data, size));
  std::uint64_t seen = 0;
  velk::scan_modes::ArchiveRunContext run{"input", velk::scan_modes::ChunkSettings{4096, 512},
                                          [&seen](std::string_view, std::uint64_t, std::span<const std::uint8_t> b) {
                                            for (std::uint8_t c : b) seen += c;
                                            return std::optional<std::string>{};
                                          }};
  for (const char* name : {"input.zip", "input.tar", "input.gz", "input.tgz"}) {
    (void)velk::scan_modes::inspect_archive(file, name, 1, {}, run);
  }
  (void)seen;
  return 0;
}

// Other programs' profile files on fuzzer bytes: the profiles.ini reader,
// the bookmark and login counters, and the bytes as a database opened
// read-only, probed for its tables and counted. Every count stays within
// what the input could hold.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "care/browser_data/browser_data.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
  // One name per run, so that parallel runs keep apart.
  static const fs::path p =
      fs::temp_directory_path() / ("velk-browser-fuzz-" + std::to_string(std::random_device{}()) + ".db");
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const velk::care::ProfilesIniEntry& e : velk::care::read_profiles_ini(text)) {
    if (e.path.size() > size) std::abort();
  }
  if (velk::care::count_bookmark_text(text) > size) std::abort();
  if (velk::care::count_logins_text(text) > size) std::abort();

  {
    std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto db = velk::sqlite::Connection::open(scratch(), velk::sqlite::OpenMode::ReadOnly);
  if (db) {
    for (std::string_view table : {"downloads", "logins", "moz_bookmarks", "sqlite_master"}) {
      (void)velk::care::sqlite_table_exists(*db, table);
    }
  }
  db = velk::err(std::string("closed"));
  for (std::string_view table : {"downloads", "logins", "moz_bookmarks"}) {
    if (velk::care::sqlite_open_readonly(scratch(), table) > size) std::abort();
  }
  std::error_code ec;
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::remove(fs::path(scratch().string() + std::string(suffix)), ec);
  }
  return 0;
}

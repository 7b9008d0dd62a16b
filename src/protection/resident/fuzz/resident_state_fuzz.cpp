// Fuzz entry for the readers of the resident's shared files: the status file,
// the counters and the preferences. Any bytes read as a record or as the
// defaults; a record read from the bytes survives a write and a second read.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "protection/resident/resident_bootstrap.h"
#include "protection/resident/resident_counts.h"
#include "protection/resident/resident_status.h"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    // Every input is written and flushed several times: memory-backed when
    // the machine has such a folder.
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("velk-resident-state-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    ::setenv("VELK_RESIDENT_RUNTIME", d.c_str(), 1);
    ::setenv("VELK_RESIDENT_PREFS", (d / "resident-prefs.json").c_str(), 1);
    return d;
  }();
  return dir;
}

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <class T, class Read, class Write>
void round_trip(std::string_view input, const fs::path& file, Read read, Write write) {
  put(file, input);
  const T first = read();
  if (!write(first)) std::abort();
  const T second = read();
  if (!(second == first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = scratch();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  round_trip<velk::ResidentStatus>(
      input, dir / velk::kResidentStatusFileName, [&] { return velk::read_resident_status_as_written(dir); },
      [&](const velk::ResidentStatus& s) { return velk::write_resident_status(dir, s).ok(); });
  // The live-resident check never turns a record into anything but itself
  // or itself marked stopped.
  {
    const velk::ResidentStatus written = velk::read_resident_status_as_written(dir);
    velk::ResidentStatus seen = velk::read_resident_status(dir);
    if (seen != written) {
      if (!written.running || seen.running || seen.state != "stopped") std::abort();
      seen.running = written.running;
      seen.state = written.state;
      if (seen != written) std::abort();
    }
  }

  put(dir / velk::kCountsFileName, input);
  const velk::MachineCounts counts = velk::read_machine_counts(dir);
  if (!std::is_sorted(counts.hits.begin(), counts.hits.end()) ||
      !std::is_sorted(counts.quarantined.begin(), counts.quarantined.end())) {
    std::abort();
  }
  const std::string text = velk::json::encode(counts);
  auto again = velk::json::decode_text<velk::MachineCounts>(text);
  if (!again || !(*again == counts)) std::abort();

  round_trip<velk::ResidentPrefs>(
      input, dir / "resident-prefs.json", [] { return velk::load_resident_prefs(); },
      [](const velk::ResidentPrefs& p) { return velk::write_resident_prefs(p).ok(); });
  return 0;
}

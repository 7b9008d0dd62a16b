/*
 * Moves whole files through binary streams: one template fills either a string or a byte vector,
 * and one helper does the writing for both overloads and for the sized file.
 */
#include "velk/testing/files.h"

#include <algorithm>
#include <fstream>

namespace velk::testing {

namespace {

template <class Out>
Out read_up_to(const std::filesystem::path& p, std::size_t limit) {
  Out out;
  std::ifstream in(p, std::ios::binary);
  char buf[65536];
  while (in && out.size() < limit) {
    // Capping the request keeps the result within `limit`: with 70000, a long file gives 65536
    // bytes, then 4464.
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    in.read(buf, static_cast<std::streamsize>(want));
    // A short last read fails the stream but still delivers bytes, so the count decides what is
    // kept.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

bool write_all(const std::filesystem::path& p, const char* data, std::size_t size) {
  if (p.has_parent_path()) {
    std::error_code ec;
    // The error is dropped because a missing folder makes the open below fail.
    std::filesystem::create_directories(p.parent_path(), ec);
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
  // Closing flushes the buffer, so a late write error still reaches the check.
  out.close();
  return !out.fail();
}

}  // namespace

std::string read_file(const std::filesystem::path& p, std::size_t limit) { return read_up_to<std::string>(p, limit); }

std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& p, std::size_t limit) {
  return read_up_to<std::vector<std::uint8_t>>(p, limit);
}

bool write_file(const std::filesystem::path& p, std::string_view bytes) {
  return write_all(p, bytes.data(), bytes.size());
}

bool write_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  return write_all(p, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool write_sized_file(const std::filesystem::path& p, std::uint64_t size) {
  // Emptying first leaves no old content; the extended bytes read as zeros.
  if (!write_file(p, std::string_view())) return false;
  std::error_code ec;
  std::filesystem::resize_file(p, size, ec);
  return !ec;
}

}  // namespace velk::testing

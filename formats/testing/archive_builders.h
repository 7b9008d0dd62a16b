// Small archives built in memory for tests, seeds and benchmarks: zip
// (stored or deflated members, with the fields a test wants to break), tar
// (ustar), gzip, bzip2 and 7z, and the compressed container of the VBA file
// format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::testarc {

struct ZipMember {
  ZipMember(std::string n, std::string d, bool deflated = false)
      : name(std::move(n)), data(std::move(d)), deflate(deflated) {}
  ZipMember& encrypt() { encrypted = true; return *this; }
  ZipMember& wrong_crc() { bad_crc = true; return *this; }
  ZipMember& zip64(std::uint64_t size) { zip64_size = size; return *this; }
  ZipMember& declare(std::uint32_t size) { declared_size = size; return *this; }

  std::string name;
  std::string data;
  bool deflate = false;
  bool encrypted = false;                      // sets the flag only; the data stays as given
  bool bad_crc = false;                        // records a wrong CRC-32
  std::optional<std::uint64_t> zip64_size;     // sizes maxed out, this size in a ZIP64 extra field
  std::optional<std::uint32_t> declared_size;  // an uncompressed size that lies
};

// A zip written member by member: add() gives the bytes to append (local
// header and data), finish() the central directory and its end record.
class ZipWriter {
 public:
  std::string add(const ZipMember& member);
  std::string finish();

 private:
  std::string dir_;
  std::uint64_t offset_ = 0;
  std::size_t count_ = 0;
};

std::string zip_of(const std::vector<ZipMember>& members);
// Members given as name and data, stored.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& members, bool deflate = false);

std::string tar_of(const std::vector<std::pair<std::string, std::string>>& members);
// One ustar header; the data and its padding to 512 bytes follow it.
std::string tar_header(std::string_view name, std::uint64_t size);
std::string raw_deflate(std::string_view data, int level = 6);
std::string gzip_of(std::string_view data);
std::string bzip2_of(std::string_view data);
std::string seven_zip_of(const std::vector<std::pair<std::string, std::string>>& members);

// A compressed container (signature byte 0x01 first) that decodes to `data`,
// with copy tokens wherever the data repeats.
std::string ovba_compress(std::string_view data);

}  // namespace velk::testarc

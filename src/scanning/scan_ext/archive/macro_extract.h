// Macros and hidden script text pulled out for the rule scan: the VBA
// streams of compound documents (legacy Office files, and the vbaProject.bin
// member of macro-enabled Office Open XML files), decompressed as the VBA
// file format stores them; UTF-16 scripts transcoded to UTF-8; and long
// Base64 runs of scripts decoded. Everything unpacked goes to scratch files,
// each held to 100 times the size of its container; the examined file is
// never changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/byte_source.h"
#include "formats/zip_archive.h"
#include <velk/platform/file_ops.h>
#include "scanning/rules/rules.h"
#include "velk/base/result.h"

namespace velk::scan_ext {

// The entry point: the hits of one file (a macro document or a script).
std::vector<ThreatHit> extract_macros_and_scripts(const std::filesystem::path& path);
// The same with the stored settings already read (a run over many files).
std::vector<ThreatHit> extract_macros_and_scripts(const std::filesystem::path& path, const ScanExtSettings& settings);

// True when the text starts with a UTF-16 byte order mark (its script
// extraction transcodes it in a scratch file).
bool is_utf16_marked(std::span<const std::uint8_t> text);
// The extraction of a script whose bytes are held in memory as the content
// of a regular file at `path` (which need not exist) and are not UTF-16
// marked: the same hits as the file form gives for such a file.
std::vector<ThreatHit> extract_script_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                            const ScanExtSettings& settings);

// The macro streams of one compound file, each scanned as a file; `display`
// names the document in labels and in a bomb hit.
std::vector<ThreatHit> scan_ole_macro_streams(const std::filesystem::path& path, const std::string& display);

// The compressed container of the VBA file format, decoded as it arrives:
// each chunk is emitted as soon as it is complete, and no more than one
// chunk and the 4,096 bytes before it are held. The input starts after the
// signature byte 0x01.
class OvbaDecoder {
 public:
  using Emit = std::function<bool(std::span<const std::uint8_t>)>;  // false stops the decoding
  // False when `emit` asked to stop.
  bool feed(std::span<const std::uint8_t> in, const Emit& emit);
  // Compressed bytes that do not make a whole chunk are dropped.
  std::uint64_t produced() const { return produced_; }

 private:
  bool decode_chunk(const Emit& emit);

  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> history_;  // the last 4,096 bytes produced before this chunk
  std::vector<std::uint8_t> chunk_;
  std::uint64_t produced_ = 0;
};

// The whole container (signature byte first) decoded in memory.
std::vector<std::uint8_t> decompress_ovba(std::span<const std::uint8_t> bytes);

// Reads 2 bytes at a time until fewer than 2 arrive; each code unit (a
// surrogate becomes U+FFFD, pairs are not combined) is written as UTF-8.
using ByteSink = std::function<Status(std::span<const std::uint8_t>)>;
Status transcode_utf16_to_utf8(formats::ByteSource& in, bool big_endian, const ByteSink& out);

// The Base64 run detector over text that arrives in pieces. Runs of 40 or
// more characters, a multiple of 4, that decode to something are scanned in
// memory under "<file> > base64:<n>"; runs that reach 1,048,576 characters
// are decoded piece by piece into a scratch file and that file is scanned.
class Base64Runs {
 public:
  Base64Runs(std::filesystem::path file, std::vector<ThreatHit>& hits);
  ~Base64Runs();
  Base64Runs(const Base64Runs&) = delete;
  Base64Runs& operator=(const Base64Runs&) = delete;
  void feed(std::span<const std::uint8_t> text);
  // Ends the run in progress (the end of the text).
  void finish();

 private:
  struct Spill;
  void end_run();
  void spill();
  void drop_spill();
  std::string label();

  std::filesystem::path file_;
  std::vector<ThreatHit>& hits_;
  std::string run_;
  std::unique_ptr<Spill> spill_;
  bool abandoned_ = false;  // the run's spill failed: the rest of the run is dropped
  std::uint32_t number_ = 0;
};

// The in-memory form of the detector over a whole text.
std::vector<ThreatHit> scan_base64_runs(const std::filesystem::path& file, std::span<const std::uint8_t> text);

// A zip archive of an open file; the file is closed on failure.
struct OpenZip {
  platform::UniqueFd fd;
  zip::Archive archive;
};
Result<OpenZip> open_zip_archive(platform::UniqueFd file);

}  // namespace velk::scan_ext

/*
 * Turns bytes arriving in pieces of any size into trimmed, non-empty UTF-8 lines for a callback.
 * The splitter holds only an unfinished line between feeds; the reader on top checks and trims
 * each line, and its false stops the splitting. After the last feed finish must be called, or a
 * final line without a line feed is lost.
 */
#include "support/json_lines.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

#include <velk/platform/file_ops.h>

#include "support/files.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk {

bool LineSplitter::feed(std::string_view bytes, const Line& line) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    // Tested before appending, so partial_ never outgrows the limit: with a limit of 10, 8 bytes
    // held and a piece of 3 mark the line overlong and free the buffer. The flag then lasts until
    // the next line feed.
    if (!overlong_ && partial_.size() + piece.size() > max_line_) {
      overlong_ = true;
      partial_.clear();
      partial_.shrink_to_fit();
    }
    if (nl == std::string_view::npos) {
      if (!overlong_) partial_.append(piece);
      return true;
    }
    bool go_on = true;
    if (!overlong_) {
      // A line that lies wholly inside this piece is handed on without being copied.
      if (partial_.empty()) {
        go_on = line(piece);
      } else {
        partial_.append(piece);
        go_on = line(partial_);
        partial_.clear();
      }
    }
    overlong_ = false;
    bytes.remove_prefix(nl + 1);
    if (!go_on) return false;
  }
  return true;
}

void LineSplitter::finish(const Line& line) {
  if (!overlong_ && !partial_.empty()) (void)line(partial_);
  partial_.clear();
  overlong_ = false;
}

bool JsonLinesReader::take(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_valid_utf8(line)) {
    stopped_ = true;
    return false;
  }
  const std::string_view trimmed = trim_unicode_white_space(line);
  if (!trimmed.empty()) line_(trimmed);
  return true;
}

void JsonLinesReader::feed(std::string_view bytes) {
  if (stopped_) return;
  (void)splitter_.feed(bytes, [this](std::string_view l) { return take(l); });
}

void JsonLinesReader::finish() {
  if (stopped_) return;
  splitter_.finish([this](std::string_view l) { return take(l); });
}

void for_each_json_line(std::string_view text, const std::function<void(std::string_view)>& line) {
  JsonLinesReader reader(line);
  reader.feed(text);
  reader.finish();
}

void for_each_json_line_of_file(const std::filesystem::path& file, const std::function<void(std::string_view)>& line) {
  platform::OpenedFile f = platform::open_for_read(file, platform::ReadWait::NoWait);
  if (!f.ok()) return;
  JsonLinesReader reader(line);
  auto buffer = std::make_unique<std::array<std::uint8_t, 64 * 1024>>();
  const std::error_code ec = stream_open_file(f.fd.get(), *buffer, [&](std::span<const std::uint8_t> piece) {
    reader.feed(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    // Returning an error is how the callback makes stream_open_file stop, so nothing after a bad
    // line is read.
    return reader.stopped() ? std::make_error_code(std::errc::illegal_byte_sequence) : std::error_code();
  });
  if (!ec) reader.finish();
}

}  // namespace velk

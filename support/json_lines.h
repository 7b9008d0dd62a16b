// Line-oriented files read in pieces (LineSplitter), and the product's JSON
// Lines files (ledgers, samples) on top of it: lines end at a
// line feed, a carriage return before it is dropped, each line is trimmed of
// (Unicode) white space and empty lines are skipped. A line that is not valid
// UTF-8 ends the reading, as a read error does; what came before is kept. A
// line longer than the limit is skipped whole (its bytes are not kept).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velk {

// Splits bytes handed over in pieces of any size into lines at each line
// feed (the line feed left out) and gives each to the callback, in order. A
// line longer than `max_line` bytes is passed over whole without being held.
// The callback answers false to stop the splitting.
class LineSplitter {
 public:
  using Line = std::function<bool(std::string_view line)>;
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}
  // False once the callback has stopped the splitting.
  bool feed(std::string_view bytes, const Line& line);
  // The last line, when the bytes did not end with a line feed.
  void finish(const Line& line);

 private:
  std::size_t max_line_;
  std::string partial_;
  bool overlong_ = false;  // the current line has passed the limit
};

class JsonLinesReader {
 public:
  static constexpr std::size_t kMaxLine = 1 << 20;

  explicit JsonLinesReader(std::function<void(std::string_view line)> line, std::size_t max_line = kMaxLine)
      : line_(std::move(line)), splitter_(max_line) {}
  // Takes the next bytes of the file; lines complete in them are handed on.
  void feed(std::string_view bytes);
  // The last line, when the file does not end with a line feed.
  void finish();
  // Whether a line that is not UTF-8 has ended the reading.
  bool stopped() const { return stopped_; }

 private:
  bool take(std::string_view line);
  std::function<void(std::string_view)> line_;
  LineSplitter splitter_;
  bool stopped_ = false;
};

// Every line of a whole text, by the rules above.
void for_each_json_line(std::string_view text, const std::function<void(std::string_view line)>& line);

// Every line of the file, streamed, by the rules above. A file that cannot be
// opened gives no lines; a read error ends the lines there (a line cut off by
// it is not handed on).
void for_each_json_line_of_file(const std::filesystem::path& file,
                                const std::function<void(std::string_view line)>& line);

}  // namespace velk

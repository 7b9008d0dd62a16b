// The passport log's text: one compact PassportEvent a line. Reading never
// fails: blank lines, lines that are not UTF-8 and lines that do not read as
// an event are passed over.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assurance/case_model/passport_event.h"
#include "support/json_lines.h"

namespace velk::assurance {

// One line of the log (without its line feed) as an event, or nothing when it
// is not UTF-8, is blank after trimming white space, or does not read.
std::optional<PassportEvent> read_passport_line(std::string_view line);

// Splits the log's bytes, handed over in pieces of any size, into lines and
// gives every event that reads to `event`, in file order. A line longer than
// kMaxPassportLine bytes is passed over whole without being held.
class PassportLogReader {
 public:
  static constexpr std::size_t kMaxPassportLine = 1 << 20;

  explicit PassportLogReader(std::function<void(PassportEvent&&)> event)
      : event_(std::move(event)), lines_(kMaxPassportLine) {}
  void feed(std::string_view bytes);
  // The last line, when the log does not end with a line feed.
  void finish();

 private:
  void take_line(std::string_view line);
  std::function<void(PassportEvent&&)> event_;
  LineSplitter lines_;
};

// Every event of a whole log text, in file order.
std::vector<PassportEvent> read_passport_log_text(std::string_view text);

}  // namespace velk::assurance

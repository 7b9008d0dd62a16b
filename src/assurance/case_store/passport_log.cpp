/*
 * Turns passport log bytes into events. The splitter behind feed and finish hands complete lines
 * to take_line, which drops what read_passport_line rejects and moves the rest into the caller's
 * callback. finish has to follow the last feed, or an unterminated final line would be lost.
 */
#include "assurance/case_store/passport_log.h"

#include <utility>

#include "velk/base/text.h"

namespace velk::assurance {

std::optional<PassportEvent> read_passport_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  // Trimming also removes a carriage return left in front of the line feed.
  const std::string_view text = trim_unicode_white_space(line);
  if (text.empty()) return std::nullopt;
  auto event = deserialize_passport_event(text);
  if (!event) return std::nullopt;
  return std::move(*event);
}

void PassportLogReader::take_line(std::string_view line) {
  if (auto event = read_passport_line(line)) event_(std::move(*event));
}

void PassportLogReader::feed(std::string_view bytes) {
  (void)lines_.feed(bytes, [this](std::string_view line) {
    take_line(line);
    return true;
  });
}

void PassportLogReader::finish() {
  lines_.finish([this](std::string_view line) {
    take_line(line);
    return true;
  });
}

std::vector<PassportEvent> read_passport_log_text(std::string_view text) {
  std::vector<PassportEvent> events;
  PassportLogReader reader([&](PassportEvent&& e) { events.push_back(std::move(e)); });
  reader.feed(text);
  reader.finish();
  return events;
}

}  // namespace velk::assurance

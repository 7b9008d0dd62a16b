#include "assurance/case_store/passport_log.h"

#include <utility>

#include "velk/base/text.h"

namespace velk::assurance {

std::optional<PassportEvent> read_passport_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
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
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!overlong_ && partial_.size() + piece.size() > kMaxPassportLine) {
      overlong_ = true;
      partial_.clear();
      partial_.shrink_to_fit();
    }
    if (nl == std::string_view::npos) {
      if (!overlong_) partial_.append(piece);
      return;
    }
    if (!overlong_) {
      if (partial_.empty()) {
        take_line(piece);
      } else {
        partial_.append(piece);
        take_line(partial_);
        partial_.clear();
      }
    }
    overlong_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

void PassportLogReader::finish() {
  if (!overlong_ && !partial_.empty()) take_line(partial_);
  partial_.clear();
  overlong_ = false;
}

std::vector<PassportEvent> read_passport_log_text(std::string_view text) {
  std::vector<PassportEvent> events;
  PassportLogReader reader([&](PassportEvent&& e) { events.push_back(std::move(e)); });
  reader.feed(text);
  reader.finish();
  return events;
}

}  // namespace velk::assurance

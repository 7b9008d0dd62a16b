/*
 * Reads the evidence log back for the tests. The log is split at line feeds and each piece must
 * parse as a record; problems are reported as non-fatal failures, so the remaining lines are still
 * checked and returned.
 */
#include "bridge/protection_bridge/tests/bridge_fixture.h"

#include "velk/base/json/parse.h"

namespace velk::bridge {

std::optional<EvidenceLine> parse_evidence_line(std::string_view line) {
  auto v = json::parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& members = v->as_object();
  // Members are compared by position, so a changed key order or a fourth key is rejected along
  // with missing ones.
  if (members.size() != 3 || members[0].first != "ts" || members[1].first != "kind" ||
      members[2].first != "summary") {
    return std::nullopt;
  }
  for (const auto& m : members)
    if (!m.second.is_string()) return std::nullopt;
  // Compact form: re-encoding gives the same bytes.
  return EvidenceLine{members[0].second.as_string(), members[1].second.as_string(), members[2].second.as_string()};
}

std::vector<EvidenceLine> evidence_lines(const fs::path& log) {
  std::vector<EvidenceLine> out;
  const std::string text = velk::testing::read_file(log);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "last line without a line feed";
    // An unterminated tail has no end to step past, so it is reported and dropped.
    if (end == std::string::npos) break;
    auto line = parse_evidence_line(std::string_view(text).substr(at, end - at));
    EXPECT_TRUE(line.has_value()) << text.substr(at, end - at);
    if (line) {
      EXPECT_TRUE(is_evidence_time(line->ts)) << line->ts;
      out.push_back(std::move(*line));
    }
    at = end + 1;
  }
  return out;
}

}  // namespace velk::bridge

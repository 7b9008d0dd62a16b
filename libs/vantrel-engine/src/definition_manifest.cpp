/*
 * Reads and writes the definition manifest, a JSON object accepted in exactly one byte form.
 * parse_definition_manifest walks the text with a Reader that matches fixed pieces and pulls out
 * the values between them, so the key order is built into the sequence of calls. Further value
 * checks run once the text is consumed, and last the result is written again with
 * write_definition_manifest and compared with the input. A change to a key, its place or its
 * formatting therefore has to be made in both functions.
 */
#include <algorithm>
#include <limits>
#include <set>

#include "vantrel/engine/definition_formats.h"
#include "velk/base/hex.h"
#include "velk/base/json/writer.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::engine {

namespace {

constexpr std::string_view kNotCanonical = "manifest is not canonical";

// The length and alphabet checks come first because the result of from_hex is dereferenced without
// a test, and the copy fills a digest of exactly 32 bytes.
Result<Digest32> decode_digest(std::string_view text) {
  if (text.size() != 64 || text.find_first_not_of(kHexDigitsLower) != std::string_view::npos) {
    return err("digest must be 64 lowercase hex chars");
  }
  const auto bytes = from_hex(text);
  Digest32 d{};
  std::copy(bytes->begin(), bytes->end(), d.begin());
  return d;
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool at_end() const { return pos_ == data_.size(); }

  // A fixed piece of text at the cursor.
  Status expect(std::string_view piece) {
    // Near the end substr returns fewer characters, which then compare unequal, so truncated text
    // fails here as well. The cursor moves only on a match.
    if (data_.substr(pos_, piece.size()) != piece) return err(std::string(kNotCanonical));
    pos_ += piece.size();
    return {};
  }
  bool peek(char c) const { return pos_ < data_.size() && data_[pos_] == c; }

  // Text up to the next double quote (the opening quote already read); the
  // closing quote is consumed.
  std::optional<std::string_view> until_quote() {
    // Knows no escapes: a backslash before a quote doesn't hide it, and the text ends there. With
    // no quote left, the cursor stays where it was.
    const auto q = data_.find('"', pos_);
    if (q == std::string_view::npos) return std::nullopt;
    auto out = data_.substr(pos_, q - pos_);
    pos_ = q + 1;
    return out;
  }

  // Escapes are refused, not decoded, so the returned text is byte for byte what stood between the
  // quotes. An empty string is accepted here; stricter rules are up to the caller.
  Result<std::string> string() {
    auto s = until_quote();
    if (!s) return err("manifest string truncated");
    for (const char c : *s)
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return err("manifest string rejected");
    return std::string(*s);
  }

  Result<std::uint64_t> number() {
    const std::size_t start = pos_;
    while (pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '9') ++pos_;
    // Digits that run to the end of the input are an error even if well formed, since in a
    // manifest at least the closing brace must follow a number.
    if (pos_ == data_.size()) return err("manifest number truncated");
    const auto digits = data_.substr(start, pos_ - start);
    // One spelling per value: "0" passes, while "007" and a missing number are refused.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return err("manifest number is not canonical");
    std::uint64_t v = 0;
    for (const char c : digits) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a last digit of 5
      // gives the 64-bit maximum and passes; for a 6 the bound drops to 1844674407370955160 and
      // the number is refused.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return err("manifest number rejected");
      v = v * 10 + d;
    }
    return v;
  }

  // The list after its opening bracket, up to and including "]".
  Result<std::vector<Digest32>> digest_list() {
    // An empty list is taken only here. After a comma the loop demands another quoted digest, so a
    // trailing comma fails.
    std::vector<Digest32> out;
    if (peek(']')) {
      ++pos_;
      return out;
    }
    for (;;) {
      if (auto s = expect("\""); !s.ok()) return err(std::move(s).error());
      auto text = until_quote();
      if (!text) return err("manifest digest truncated");
      auto d = decode_digest(*text);
      if (!d.ok()) return err(std::move(d).error());
      out.push_back(*d);
      if (peek(',')) {
        ++pos_;
        continue;
      }
      if (auto s = expect("]"); !s.ok()) return err(std::move(s).error());
      return out;
    }
  }

  // Works like digest_list, with the opening bracket already read by the caller. Paths are taken
  // as they stand; parse_definition_manifest checks their order, uniqueness and form later.
  Result<std::vector<ManifestFile>> file_list() {
    std::vector<ManifestFile> out;
    if (peek(']')) {
      ++pos_;
      return out;
    }
    for (;;) {
      if (auto s = expect("{\"path\":\""); !s.ok()) return err(std::move(s).error());
      auto path = until_quote();
      if (!path) return err("manifest path truncated");
      if (auto s = expect(",\"sha256\":\""); !s.ok()) return err(std::move(s).error());
      auto text = until_quote();
      if (!text) return err("manifest file digest truncated");
      auto d = decode_digest(*text);
      if (!d.ok()) return err(std::move(d).error());
      if (auto s = expect("}"); !s.ok()) return err(std::move(s).error());
      out.push_back({std::string(*path), *d});
      if (peek(',')) {
        ++pos_;
        continue;
      }
      if (auto s = expect("]"); !s.ok()) return err(std::move(s).error());
      return out;
    }
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

bool is_token(std::string_view t) {
  if (t.empty() || t.size() > 64) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '_';
  });
}

// Accepts relative paths of 1 to 200 characters whose parts between slashes are neither empty, "."
// nor "..". So "a/b.yar" passes, while "/a", "a//b", "a/" and "a/../b" fail.
bool is_manifest_path(std::string_view p) {
  if (p.empty() || p.size() > 200 || p.front() == '/') return false;
  for (const char c : p) {
    const bool ok = is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_';
    if (!ok) return false;
  }
  std::size_t start = 0;
  for (;;) {
    const auto slash = p.find('/', start);
    const auto comp = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (comp.empty() || comp == "." || comp == "..") return false;
    if (slash == std::string_view::npos) return true;
    // For a path ending in a slash, start now equals the size; substr allows that and yields the
    // empty part that is refused above.
    start = slash + 1;
  }
}

// Compares the list with a sorted copy stripped of repeats, so either a wrong order or a duplicate
// makes it false. An empty list passes.
bool sorted_unique(const std::vector<Digest32>& v) {
  auto copy = v;
  std::sort(copy.begin(), copy.end());
  copy.erase(std::unique(copy.begin(), copy.end()), copy.end());
  return copy == v;
}

void write_digest_list(json::Writer& w, const std::vector<Digest32>& list) {
  w.begin_array();
  for (const Digest32& d : list) w.value(to_hex(d));
  w.end_array();
}

// Usable only in a function that can return err(...), because a failure leaves that function. expr
// is evaluated once, and lhs is not assigned on failure. The do/while makes the macro a single
// statement that takes a semicolon.
#define VELK_TRY_ASSIGN(lhs, expr)                \
  do {                                            \
    auto r_ = (expr);                             \
    if (!r_.ok()) return err(std::move(r_).error()); \
    lhs = std::move(r_).value();                  \
  } while (0)

// The same early return for calls that yield no value.
#define VELK_TRY_STATUS(expr)                     \
  do {                                            \
    auto s_ = (expr);                             \
    if (!s_.ok()) return err(std::move(s_).error()); \
  } while (0)

}  // namespace

Result<DefinitionManifest> parse_definition_manifest(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return err("manifest is not utf-8");
  Reader r(bytes);
  DefinitionManifest m;
  std::string digest_text;

  VELK_TRY_STATUS(r.expect("{\"allow\":["));
  VELK_TRY_ASSIGN(m.allow, r.digest_list());
  VELK_TRY_STATUS(r.expect(",\"bundle_sha256\":\""));
  VELK_TRY_ASSIGN(digest_text, r.string());
  VELK_TRY_ASSIGN(m.bundleSha256, decode_digest(digest_text));
  VELK_TRY_STATUS(r.expect(",\"expiry_unix\":"));
  VELK_TRY_ASSIGN(m.expiryUnix, r.number());
  VELK_TRY_STATUS(r.expect(",\"format\":\""));
  VELK_TRY_ASSIGN(m.format, r.string());
  // Checked as soon as it is read, so another format is reported by name before the remaining
  // fields are parsed.
  if (m.format != kManifestFormat) return err("unexpected manifest format");
  VELK_TRY_STATUS(r.expect(",\"files\":["));
  VELK_TRY_ASSIGN(m.files, r.file_list());
  VELK_TRY_STATUS(r.expect(",\"known_bad\":["));
  VELK_TRY_ASSIGN(m.knownBad, r.digest_list());
  VELK_TRY_STATUS(r.expect(",\"min_engine\":"));
  std::uint64_t min_engine = 0;
  VELK_TRY_ASSIGN(min_engine, r.number());
  // Must come before the cast: 4294967297 would narrow to 1 and then pass the range check below.
  if (min_engine > std::numeric_limits<std::uint32_t>::max()) return err("min engine rejected");
  m.minEngine = static_cast<std::uint32_t>(min_engine);
  VELK_TRY_STATUS(r.expect(",\"platform\":\""));
  VELK_TRY_ASSIGN(m.platform, r.string());
  VELK_TRY_STATUS(r.expect(",\"rules_sha256\":\""));
  VELK_TRY_ASSIGN(digest_text, r.string());
  VELK_TRY_ASSIGN(m.rulesSha256, decode_digest(digest_text));
  VELK_TRY_STATUS(r.expect(",\"self_test\":\""));
  VELK_TRY_ASSIGN(m.selfTest, r.string());
  VELK_TRY_STATUS(r.expect(",\"version\":"));
  VELK_TRY_ASSIGN(m.version, r.number());
  VELK_TRY_STATUS(r.expect("}"));
  if (!r.at_end()) return err("manifest has trailing bytes");

  if (m.version == 0) return err("definition version must be at least 1");
  if (m.minEngine < 1 || m.minEngine > 1000) return err("min engine rejected");
  if (!is_token(m.platform) || !is_token(m.selfTest)) return err("manifest token rejected");
  if (m.selfTest != "eicar-sha256" && m.selfTest != "none") return err("unsupported self-test");
  if (!sorted_unique(m.knownBad) || !sorted_unique(m.allow)) return err("manifest digests are not sorted and unique");
  {
    // The sort is stable and looks at paths only, so entries with equal paths keep their order and
    // the comparison still succeeds. Duplicates thus reach the check below and get their own
    // error.
    auto copy = m.files;
    std::stable_sort(copy.begin(), copy.end(), [](const ManifestFile& a, const ManifestFile& b) { return a.path < b.path; });
    if (copy != m.files) return err("manifest file order is not canonical");
  }
  // Holds views into the paths of m.files, which must not change while the set is in use.
  std::set<std::string_view> seen;
  for (const auto& f : m.files) {
    if (!seen.insert(f.path).second) return err("duplicate manifest path");
    if (!is_manifest_path(f.path)) return err("manifest path rejected");
  }
  // The last word on canonical form: any difference between what the Reader let through and what
  // the writer produces is refused here.
  if (write_definition_manifest(m) != bytes) return err(std::string(kNotCanonical));
  return m;
}

// Does not validate m; values that break the parser's rules are written all the same. Note that
// "format" comes before "files", so sorting the keys alphabetically would break the match with the
// parser.
std::string write_definition_manifest(const DefinitionManifest& m) {
  // Compact, keys in this order: the form parse_definition_manifest accepts.
  json::Writer w;
  w.begin_object();
  w.key("allow");
  write_digest_list(w, m.allow);
  w.key("bundle_sha256").value(to_hex(m.bundleSha256));
  w.key("expiry_unix").value(m.expiryUnix);
  w.key("format").value(m.format);
  w.key("files").begin_array();
  for (const ManifestFile& f : m.files) {
    w.begin_object().key("path").value(f.path).key("sha256").value(to_hex(f.sha256)).end_object();
  }
  w.end_array();
  w.key("known_bad");
  write_digest_list(w, m.knownBad);
  w.key("min_engine").value(m.minEngine);
  w.key("platform").value(m.platform);
  w.key("rules_sha256").value(to_hex(m.rulesSha256));
  w.key("self_test").value(m.selfTest);
  w.key("version").value(m.version);
  w.end_object();
  return w.take();
}

}  // namespace velk::engine

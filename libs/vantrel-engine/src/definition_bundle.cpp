/*
 * Decodes a binary definition bundle into digests and rules, and hashes or compares such rules.
 * parse_definition_bundle checks the fixed head, then passes one Cursor through two digest lists
 * and the rules, so its reads must stay in the order of the layout. The Cursor reports only true
 * or false, and the parser turns a false into the truncation error. rules_sha256 feeds the rule
 * fields to the hash in the same order and widths in which the parser reads them.
 */
#include <bit>
#include <cstring>

#include "vantrel/engine/definition_formats.h"
#include "velk/base/text.h"

namespace velk::engine {

namespace {

constexpr std::string_view kTruncated = "truncated definition bundle";

// Bounds-checked little-endian cursor over the bundle bytes.
class Cursor {
 public:
  // pos must not exceed the data size: has() subtracts it from an unsigned size, and a larger
  // value would wrap to a huge remainder.
  explicit Cursor(std::string_view data, std::size_t pos) : data_(data), pos_(pos) {}
  bool has(std::size_t n) const { return data_.size() - pos_ >= n; }
  bool at_end() const { return pos_ == data_.size(); }
  template <class T>
  bool read(T& out) {
    // Checked before anything moves, so a failed read leaves both the cursor and out as they were.
    if (!has(sizeof(T))) return false;
    T v = 0;
    // The first byte is the lowest: 01 02 00 00 read as a 32-bit value gives 1 + (2 << 8) = 513.
    for (std::size_t i = 0; i < sizeof(T); ++i)
      v |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i));
    pos_ += sizeof(T);
    out = v;
    return true;
  }
  bool take(std::size_t n, std::string_view& out) {
    if (!has(n)) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view data_;
  std::size_t pos_;
};

// Does no bounds check of its own; b must hold at least at + 8 bytes.
std::uint64_t le64(std::string_view b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

Result<std::vector<Digest32>> read_digest_list(Cursor& c) {
  std::uint32_t count = 0;
  if (!c.read(count)) return err(std::string(kTruncated));
  // The limit comes before the allocation, so a count taken from the input can't ask for an
  // arbitrary amount of memory.
  if (count > kMaxDefinitionDigests) return err("definition digest count rejected");
  if (!c.has(static_cast<std::size_t>(count) * 32)) return err(std::string(kTruncated));
  std::vector<Digest32> out(count);
  for (auto& d : out) {
    // The take below can't fail, since has() already covered all count * 32 bytes; that is why its
    // result is dropped.
    std::string_view raw;
    (void)c.take(32, raw);
    std::memcpy(d.data(), raw.data(), 32);
  }
  return out;
}

// Low byte first, the order Cursor::read uses, whatever the byte order of the host.
void put_u32(Sha256& h, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  h.update(std::span<const std::uint8_t>(b, 4));
}

void put_u8(Sha256& h, std::uint8_t v) { h.update(std::span<const std::uint8_t>(&v, 1)); }

}  // namespace

Result<DefinitionBundle> parse_definition_bundle(std::string_view bytes) {
  if (bytes.size() < kMinBundleBytes) return err(std::string(kTruncated));
  if (bytes.substr(0, 8) != kDefinitionMagic) return err("bad definition bundle magic");
  DefinitionBundle b;
  b.generation = le64(bytes, 8);
  b.expiryUnix = le64(bytes, 16);
  // 24 is the head read above: 8 bytes of magic, 8 of generation and 8 of expiry.
  Cursor c(bytes, 24);

  auto known = read_digest_list(c);
  if (!known.ok()) return err(std::move(known).error());
  b.knownBad = std::move(known).value();
  auto allow = read_digest_list(c);
  if (!allow.ok()) return err(std::move(allow).error());
  b.allow = std::move(allow).value();

  std::uint32_t rule_count = 0;
  if (!c.read(rule_count)) return err(std::string(kTruncated));
  if (rule_count > kMaxDefinitionRules) return err("definition bundle rule count rejected");
  b.rules.reserve(rule_count);
  for (std::uint32_t r = 0; r < rule_count; ++r) {
    DefinitionRule rule;
    std::uint32_t name_len = 0;
    if (!c.read(name_len)) return err(std::string(kTruncated));
    if (name_len > kMaxDefinitionNameBytes) return err("definition name rejected");
    std::string_view name;
    if (!c.take(name_len, name)) return err(std::string(kTruncated));
    if (!is_valid_utf8(name)) return err("definition name is not utf-8");
    rule.name = std::string(name);

    std::uint8_t family = 0;
    if (!c.read(family)) return err(std::string(kTruncated));
    // Must precede the cast, which would turn any byte into a TellFamily without complaint.
    if (family == 0 || family > 3) return err("unknown yara family");
    rule.family = static_cast<TellFamily>(family);

    std::uint32_t weight_bits = 0;
    std::uint8_t mode = 0;
    if (!c.read(weight_bits) || !c.read(mode)) return err(std::string(kTruncated));
    // The four bytes are the float's bit pattern, not a number to convert: 0x3F800000 becomes 1.0.
    rule.weight = std::bit_cast<float>(weight_bits);
    // Any non-zero byte counts as true; rules_sha256 writes it as 1, so modes 1 and 2 hash alike.
    rule.requireAll = mode != 0;

    std::uint32_t needle_count = 0;
    if (!c.read(needle_count)) return err(std::string(kTruncated));
    if (needle_count > kMaxDefinitionNeedles) return err("definition bundle needle count rejected");
    rule.needles.reserve(needle_count);
    for (std::uint32_t n = 0; n < needle_count; ++n) {
      std::uint32_t len = 0;
      if (!c.read(len)) return err(std::string(kTruncated));
      if (len > kMaxDefinitionNeedleBytes) return err("definition bundle needle rejected");
      std::string_view needle;
      if (!c.take(len, needle)) return err(std::string(kTruncated));
      rule.needles.emplace_back(needle);
    }
    b.rules.push_back(std::move(rule));
  }
  // The counts and lengths must account for the whole input; a single byte after the last rule
  // fails the parse.
  if (!c.at_end()) return err("definition bundle has trailing bytes");
  return b;
}

// Counts and lengths go in ahead of the data they describe, so moving a boundary changes the
// digest: without them the needles "ab", "c" and "a", "bc" would feed the same bytes. The order of
// rules and needles matters too.
Digest32 rules_sha256(const std::vector<DefinitionRule>& rules) {
  Sha256 h;
  put_u32(h, static_cast<std::uint32_t>(rules.size()));
  for (const auto& r : rules) {
    put_u32(h, static_cast<std::uint32_t>(r.name.size()));
    h.update(std::string_view(r.name));
    put_u8(h, static_cast<std::uint8_t>(r.family));
    put_u32(h, std::bit_cast<std::uint32_t>(r.weight));
    put_u8(h, r.requireAll ? 1 : 0);
    put_u32(h, static_cast<std::uint32_t>(r.needles.size()));
    for (const auto& n : r.needles) {
      put_u32(h, static_cast<std::uint32_t>(n.size()));
      h.update(std::string_view(n));
    }
  }
  return h.finish();
}

// Weights are compared by their bits to agree with rules_sha256: 0.0 and -0.0 differ, and a NaN
// matches a NaN with the same bits.
bool same_definition_rule(const DefinitionRule& a, const DefinitionRule& b) {
  return a.name == b.name && a.family == b.family &&
         std::bit_cast<std::uint32_t>(a.weight) == std::bit_cast<std::uint32_t>(b.weight) &&
         a.requireAll == b.requireAll && a.needles == b.needles;
}

}  // namespace velk::engine

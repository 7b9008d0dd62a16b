/*
 * Answers a window's page requests from the compiled-in Brotli streams. A URL is cut down to its
 * path, percent-decoded and tried under several candidate names; each candidate becomes a key,
 * which two hashes turn into one table slot. The body leaves as the stored stream or decoded, with
 * a content type judged from the file's first bytes or the requested name. An HTML page also gets
 * the policy extended by its hashes.
 */
#include "lib/embedded_web_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

#include "lib/embedded_web_assets_data.h"
#include "velk/base/hex.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::app {
namespace {

using detail::AssetEntry;

// Must match keyHash() in tools/embed_web_assets.mjs.
std::uint32_t asset_key_hash(std::string_view key, std::uint32_t seed) {
  std::uint32_t h = 0x811c9dc5u ^ seed;
  for (char c : key) {
    // Without the cast a negative char would be sign-extended, and keys with non-ASCII bytes would
    // hash differently from the generator.
    h ^= static_cast<unsigned char>(c);
    h *= 0x01000193u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

const AssetEntry* find_entry(std::string_view key) {
  const std::size_t n = detail::kAssetEntryCount;
  // Guards the modulo below against an empty table.
  if (n == 0) return nullptr;
  // Seed 0 picks the bucket; the bucket's own seed then drives the second hash, which picks the
  // slot.
  const std::uint32_t bucket = asset_key_hash(key, 0) % n;
  const std::uint32_t slot = asset_key_hash(key, detail::kAssetDisplacements[bucket]) % n;
  const AssetEntry& e = detail::kAssetEntries[slot];
  // An unknown key also lands on some slot, so only this comparison tells a hit from a miss.
  return e.key == key ? &e : nullptr;
}

std::optional<std::vector<std::uint8_t>> decode_entry(const AssetEntry& e) {
  std::vector<std::uint8_t> out(e.unpacked_size);
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  std::size_t decoded = out.size();
  // The stored size is exact: a stream that would produce more (or less)
  // than the file does not decode.
  if (BrotliDecoderDecompress(e.size, e.data, &decoded, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != e.unpacked_size)
    return std::nullopt;
  return out;
}

// The first bytes of an entry, enough for a signature check.
std::vector<std::uint8_t> decode_head(const AssetEntry& e, std::size_t want) {
  std::vector<std::uint8_t> out(std::min(want, e.unpacked_size));
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return {};
  std::size_t avail_in = e.size;
  const std::uint8_t* next_in = e.data;
  std::size_t avail_out = out.size();
  std::uint8_t* next_out = out.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Stops as soon as the head is full, at the end of a shorter file, or when the input runs out.
  while (avail_out > 0 && r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
  BrotliDecoderDestroyInstance(st);
  if (r == BROTLI_DECODER_RESULT_ERROR) return {};
  // Drops the unfilled tail, so the size tells how many bytes are real.
  out.resize(out.size() - avail_out);
  return out;
}

bool starts_with(std::span<const std::uint8_t> head, std::string_view sig, std::size_t at = 0) {
  // Counts the offset too: "WEBP" at 8 needs 12 bytes, so a 10-byte head fails here instead of
  // being read past its end.
  if (head.size() < at + sig.size()) return false;
  return std::equal(sig.begin(), sig.end(), head.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::optional<std::string_view> type_by_signature(std::span<const std::uint8_t> head) {
  using namespace std::string_view_literals;
  if (starts_with(head, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(head, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with(head, "GIF87a"sv) || starts_with(head, "GIF89a"sv)) return "image/gif";
  // RIFF is a container shared with other formats, so the tag at offset 8 has to agree.
  if (starts_with(head, "RIFF"sv) && starts_with(head, "WEBP"sv, 8)) return "image/webp";
  // The sv suffix keeps the zero bytes; as a plain C string this signature would be empty and
  // match every head.
  if (starts_with(head, "\x00\x01\x00\x00\x00"sv) || starts_with(head, "OTTO"sv)) return "application/font-sfnt";
  if (starts_with(head, "wOFF"sv)) return "application/font-woff";
  if (starts_with(head, "wOF2"sv)) return "font/woff2";
  return std::nullopt;
}

// The longest check above reads 12 bytes, so this must not fall below that.
constexpr std::size_t kSignatureBytes = 16;

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> EmbeddedWebAssets::lookup_asset(std::string_view key) const {
  const AssetEntry* e = find_entry(key);
  if (!e) return std::nullopt;
  return decode_entry(*e);
}

std::optional<CompressedAsset> EmbeddedWebAssets::lookup_compressed(std::string_view key) const {
  const AssetEntry* e = find_entry(key);
  if (!e) return std::nullopt;
  // The span points into the constant table, so nothing is copied and it stays valid for the whole
  // run.
  return CompressedAsset{{e->data, e->size}, "br", e->unpacked_size};
}

std::vector<CspSourceHash> EmbeddedWebAssets::csp_hashes_for_page(std::string_view key) const {
  std::vector<CspSourceHash> out(detail::kGlobalCspHashes, detail::kGlobalCspHashes + detail::kGlobalCspHashCount);
  for (std::size_t i = 0; i < detail::kPageCspHashCount; ++i) {
    const auto& page = detail::kPageCspHashes[i];
    if (page.page == key) out.insert(out.end(), page.hashes, page.hashes + page.count);
  }
  return out;
}

std::span<const CspSourceHash> EmbeddedWebAssets::global_csp_hashes() const {
  return {detail::kGlobalCspHashes, detail::kGlobalCspHashCount};
}

std::vector<std::string_view> EmbeddedWebAssets::keys() const {
  std::vector<std::string_view> out;
  out.reserve(detail::kAssetEntryCount);
  for (std::size_t i = 0; i < detail::kAssetEntryCount; ++i) out.push_back(detail::kAssetEntries[i].key);
  return out;
}

// Decoding comes first because it can produce invalid UTF-8: "%FF" becomes a lone byte, which is
// then replaced.
std::string percent_decode_lossy(std::string_view text) { return utf8_lossy(percent_decode(text)); }

std::string_view request_path(std::string_view url, std::string_view app_origin) {
  url = url.substr(0, url.find_first_of("?#"));
  if (!app_origin.empty() && url.starts_with(app_origin)) {
    std::string_view rest = url.substr(app_origin.size());
    // Only a "/" or the end may follow the origin; otherwise a longer host name that merely begins
    // with it would count as inside.
    if (rest.empty() || rest.front() == '/') return rest;
    return {};
  }
  if (!url.empty() && url.front() == '/') return url;
  return {};
}

std::string asset_key(std::string_view candidate) {
  std::string key;
  std::size_t i = 0;
  // The "<=" lets the last component through; i then becomes size + 1 and the loop ends. For
  // example, "assets//./a.js" gives "/assets/a.js". A ".." is kept as an ordinary component.
  while (i <= candidate.size()) {
    std::size_t j = candidate.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = candidate.size();
    std::string_view c = candidate.substr(i, j - i);
    if (!c.empty() && c != ".") {
      key.push_back('/');
      key.append(c);
    }
    i = j + 1;
  }
  if (key.empty()) key = "/";
  return key;
}

// Splits the policy into directives, adds each hash to its directive and joins them again. For
// example, "default-src 'none'" with one script hash H gives "default-src 'none'; script-src
// 'self' H".
std::string build_page_csp(std::string_view policy, std::span<const CspSourceHash> hashes) {
  std::vector<Directive> directives;
  std::size_t i = 0;
  while (i <= policy.size()) {
    std::size_t j = policy.find(';', i);
    if (j == std::string_view::npos) j = policy.size();
    auto tokens = split_words(policy.substr(i, j - i), " \t\n\r\f");
    if (!tokens.empty()) {
      Directive d{std::string(tokens.front()), {}};
      for (std::size_t k = 1; k < tokens.size(); ++k) d.sources.emplace_back(tokens[k]);
      directives.push_back(std::move(d));
    }
    i = j + 1;
  }
  for (const auto& h : hashes) {
    std::string_view name = h.kind == CspHashKind::Script ? "script-src" : "style-src";
    auto it = std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
    if (it == directives.end()) {
      directives.push_back({std::string(name), {}});
      // push_back may have moved the elements, so the iterator is taken anew.
      it = directives.end() - 1;
    }
    // A script-src or style-src replaces default-src for its kind, so a directive created here
    // without 'self' would shut out the app's own files.
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
      it->sources.insert(it->sources.begin(), "'self'");
    it->sources.emplace_back(h.text);
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out.append("; ");
    out.append(d.name);
    for (const auto& s : d.sources) out.append(" ").append(s);
  }
  return out;
}

std::string_view content_type_for(std::string_view path, std::span<const std::uint8_t> head) {
  // For .svg the name alone decides; for other paths a known signature outranks the extension.
  if (!path.ends_with(".svg"))
    if (auto t = type_by_signature(head)) return *t;
  std::size_t dot = path.rfind('.');
  // Without a dot the whole path is compared, so a route such as "settings" matches no row and
  // becomes text/html.
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr std::array<Row, 16> kTypes = {{
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"txt", "text/plain"},
      {"bin", "application/octet-stream"},
  }};
  for (const auto& r : kTypes)
    if (r.ext == ext) return r.type;
  return "text/html";
}

AssetResponse serve_app_request(const EmbeddedWebAssets& assets, std::string_view policy, std::string_view url,
                                std::string_view app_origin, bool accept_brotli) {
  std::string_view path = request_path(url, app_origin);
  // "/" becomes empty here and so asks for index.html.
  if (path.ends_with('/')) path.remove_suffix(1);
  // Decoding follows the cut at "?" and "#", so an encoded "%3F" stays part of the file name.
  std::string decoded = percent_decode_lossy(path);
  std::string requested;
  if (decoded.empty()) requested = "index.html";
  else requested = decoded.front() == '/' ? decoded.substr(1) : decoded;

  // Tried in order: "docs" looks for "docs", "docs.html" and "docs/index.html", then falls back to
  // the main page.
  const std::array<std::string, 4> candidates = {requested, requested + ".html", requested + "/index.html",
                                                 "index.html"};
  AssetResponse resp;
  for (const auto& c : candidates) {
    std::string key = asset_key(c);
    std::vector<std::uint8_t> head;
    if (accept_brotli) {
      const AssetEntry* e = find_entry(key);
      if (!e) continue;
      resp.body.assign(e->data, e->data + e->size);
      resp.content_encoding = "br";
      // The body is compressed here and shows no signature, so the first bytes are decoded
      // separately.
      head = decode_head(*e, kSignatureBytes);
    } else {
      auto bytes = assets.lookup_asset(key);
      // A stream that does not decode counts as absent, and the next candidate is tried.
      if (!bytes) continue;
      resp.body = std::move(*bytes);
      head.assign(resp.body.begin(), resp.body.begin() + static_cast<std::ptrdiff_t>(
                                                             std::min(kSignatureBytes, resp.body.size())));
    }
    if (key.ends_with(".html")) {
      // Only decoded text may be repaired; changing bytes of the stored stream would break it.
      if (!accept_brotli) {
        std::string text = utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(resp.body.data()), resp.body.size()));
        resp.body.assign(text.begin(), text.end());
      }
      // Uses the key that answered, not the requested name, so a route served by index.html
      // carries that page's hashes.
      resp.content_security_policy = build_page_csp(policy, assets.csp_hashes_for_page(key));
    }
    resp.content_type = std::string(content_type_for(requested, head));
    resp.key = std::move(key);
    return resp;
  }
  // Reached only when index.html, the last candidate, yields nothing either.
  resp.status = 500;
  resp.content_type = "text/plain";
  static constexpr std::string_view kError = "index.html could not be produced";
  resp.body.assign(kError.begin(), kError.end());
  return resp;
}

}  // namespace velk::app

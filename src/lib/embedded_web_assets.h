#pragma once
// The web pages of the window application, compiled into the program: one
// Brotli stream per file, found through a perfect-hash index by the file's
// request key ("/index.html", "/assets/main-1a2B3c4D.js"), with the script
// hashes that the pages' content-security policy carries. Everything here is
// constant; every call decodes into its own buffer and needs no lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::app {

enum class CspHashKind { Script, Style };

// One content-security source: "'sha256-" + Base64(SHA-256(file)) + "'".
struct CspSourceHash {
  CspHashKind kind;
  std::string_view text;
};

struct CompressedAsset {
  std::span<const std::uint8_t> data;
  std::string_view encoding;  // "br"
  std::size_t unpacked_size;
};

class EmbeddedWebAssets {
 public:
  // The file's bytes, or nullopt when the key is absent or its stream does
  // not decode.
  std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) const;
  // The stored stream as it is, for a client that accepts "br".
  std::optional<CompressedAsset> lookup_compressed(std::string_view key) const;
  // The global list followed by the page's own list.
  std::vector<CspSourceHash> csp_hashes_for_page(std::string_view key) const;
  std::span<const CspSourceHash> global_csp_hashes() const;
  // Every key, in index order.
  std::vector<std::string_view> keys() const;
};

// Percent-decodes, replacing byte sequences that are not UTF-8 by U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The request path of a URL under the app origin: cut at the first "?" or
// "#", empty for a URL outside the origin.
std::string_view request_path(std::string_view url, std::string_view app_origin);

// A candidate path as a key: "/" + its components joined by "/" ("/" and "\"
// both separate; empty and "." components are dropped).
std::string asset_key(std::string_view candidate);

// The policy with the hashes added to script-src and style-src.
std::string build_page_csp(std::string_view policy, std::span<const CspSourceHash> hashes);

// Content type by the content's signature, then by the path's extension.
std::string_view content_type_for(std::string_view path, std::span<const std::uint8_t> head);

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::optional<std::string> content_security_policy;
  std::optional<std::string_view> content_encoding;  // "br" when body is the stored stream
  std::vector<std::uint8_t> body;
  std::string key;  // the key that answered; empty for a 500
};

// Answers one request of a window for `url` (absolute under `app_origin`, or a
// bare path beginning with "/"). With `accept_brotli` the body is the stored
// stream and content_encoding says so.
AssetResponse serve_app_request(const EmbeddedWebAssets& assets, std::string_view policy, std::string_view url,
                                std::string_view app_origin, bool accept_brotli = false);

}  // namespace velk::app

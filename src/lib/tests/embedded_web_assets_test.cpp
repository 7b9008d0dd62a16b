/*
 * Checks the web assets built into the program from three sides: the stored entries against the
 * build's output folder, the way a request address becomes an asset key and a response, and the
 * page policy with its script hashes. The fixture holds the assets and the configured policy, and
 * its serve() hands both to serve_app_request. Unpacked bytes and hashes are worked out again here
 * with Brotli's decoder and OpenSSL's digest, so the expected values do not come from the code
 * under test. The free functions for policy, content type and percent-decoding are run on fixed
 * cases without the fixture.
 */
#include "lib/embedded_web_assets.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>

#include "lib/app_configuration.h"
#include "velk/testing/files.h"

namespace velk::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOrigin = "http://127.0.0.1:41420";

std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The 32 digest bytes become 44 Base64 characters, the last one "=". OpenSSL also writes a closing
// NUL, which fits the 64-byte buffer and is not part of the returned count.
std::string sha256_base64(const std::vector<std::uint8_t>& data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr), 1);
  unsigned char out[64] = {};
  int n = EVP_EncodeBlock(out, digest, 32);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// The file names (letters, digits, "_", "-", ".") that follow each `marker`.
std::vector<std::string> names_after(const std::string& text, std::string_view marker) {
  std::vector<std::string> out;
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  };
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    // The name runs from behind the marker to the first character that cannot belong to it: with
    // the marker "/assets/", the text "/assets/a-1.js" in quotes gives "a-1.js". A marker with no
    // such character behind it adds nothing.
    std::size_t b = at + marker.size(), e = b;
    while (e < text.size() && name_char(text[e])) ++e;
    if (e > b) out.push_back(text.substr(b, e - b));
  }
  return out;
}

class EmbeddedWebAssetsTest : public ::testing::Test {
 protected:
  EmbeddedWebAssets assets;
  std::string policy{app_configuration().content_security_policy};

  // With `br` true the response carries the stored Brotli stream; by default the body is the
  // unpacked file.
  AssetResponse serve(std::string_view url, bool br = false) {
    return serve_app_request(assets, policy, url, kOrigin, br);
  }

  // The main page's entry script, as the page names it.
  std::string main_script_key() {
    std::string html = as_text(*assets.lookup_asset("/index.html"));
    const std::string marker = "src=\"/assets/main-";
    std::size_t at = html.find(marker);
    EXPECT_NE(at, std::string::npos) << html;
    // EXPECT_NE records the failure but does not stop the helper, so this return keeps npos out of
    // the arithmetic below.
    if (at == std::string::npos) return "/index.html";
    // Skips the five characters up to and including the opening quote, so the key starts at its
    // slash and ends before the closing quote.
    at += 5;
    return html.substr(at, html.find('"', at) - at);
  }
};

TEST_F(EmbeddedWebAssetsTest, EveryEntryDecodesToTheBuildsBytes) {
  const fs::path dist = VELK_UI_DIST_DIR;
  std::set<std::string> files;
  // Files are named the way keys are: the path below the build folder, with "/" in front and
  // between the parts. Comparing the two sets fails both for a file that was not embedded and for
  // an entry whose file is gone.
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) files.insert("/" + e.path().lexically_relative(dist).generic_string());
  const auto keys = assets.keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), files);
  EXPECT_TRUE(files.contains("/index.html"));
  EXPECT_TRUE(files.contains("/splash.html"));

  std::size_t stored = 0, unpacked = 0;
  for (std::string_view key : keys) {
    SCOPED_TRACE(std::string(key));
    auto bytes = assets.lookup_asset(key);
    ASSERT_TRUE(bytes);
    // The key's leading slash is dropped because joining a path that starts with one would discard
    // the build folder.
    EXPECT_EQ(*bytes, velk::testing::read_file_bytes(dist / std::string(key.substr(1))));
    auto packed = assets.lookup_compressed(key);
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->encoding, "br");
    EXPECT_EQ(packed->unpacked_size, bytes->size());
    // The stored stream is a plain Brotli stream that any decoder reads.
    std::vector<std::uint8_t> again(bytes->size() + 1);
    // Holds the capacity on entry and the unpacked size on return. The spare byte lets a stream
    // that is one byte too long show up as a difference, and keeps the buffer from being empty for
    // an empty file.
    std::size_t n = again.size();
    ASSERT_EQ(BrotliDecoderDecompress(packed->data.size(), packed->data.data(), &n, again.data()),
              BROTLI_DECODER_RESULT_SUCCESS);
    again.resize(n);
    EXPECT_EQ(again, *bytes);
    stored += packed->data.size();
    unpacked += bytes->size();
  }
  EXPECT_GT(unpacked, 0u);
  // The totals are compared, not the single files, since a very small file can grow when it is
  // packed.
  EXPECT_LT(stored, unpacked);

  // Lookup is exact: a shortened name, a missing slash, other letter case and empty text all find
  // nothing. Falling back to a page is left to serve_app_request.
  EXPECT_FALSE(assets.lookup_asset("/index.htm"));
  EXPECT_FALSE(assets.lookup_asset("index.html"));
  EXPECT_FALSE(assets.lookup_asset("/INDEX.HTML"));
  EXPECT_FALSE(assets.lookup_asset(""));
}

TEST_F(EmbeddedWebAssetsTest, EveryReferenceInTheTextFilesNamesAKey) {
  const auto keys = assets.keys();
  const std::set<std::string> key_set(keys.begin(), keys.end());
  std::set<std::string> referenced;
  for (std::string_view key : keys) {
    // Other files, such as images, are not searched for references, but the last loop still
    // requires that a text file names them.
    if (!(key.ends_with(".html") || key.ends_with(".js") || key.ends_with(".css"))) continue;
    std::string text = as_text(*assets.lookup_asset(key));
    for (const std::string& name : names_after(text, "/assets/")) {
      std::string target = "/assets/" + name;
      EXPECT_TRUE(key_set.contains(target)) << target << " in " << key;
      referenced.insert(target);
    }
    // Chunks name each other as "./X.js"; the loader's dependency lists name
    // chunks and style sheets as "assets/X".
    for (const char* quote : {"\"./", "'./", "`./", "\"assets/"}) {
      for (const std::string& name : names_after(text, quote)) {
        // Relative names are mapped back to the shared folder, so "./X.js" and "assets/X.js" both
        // become "/assets/X.js".
        std::string target = "/assets/" + name;
        EXPECT_TRUE(key_set.contains(target)) << target << " in " << key;
        referenced.insert(target);
      }
    }
  }
  // The opposite direction: the two pages are opened by address and need no reference, while any
  // other key that no text file names is a leftover of the build.
  for (std::string_view key : keys)
    if (key != "/index.html" && key != "/splash.html") {
      EXPECT_TRUE(referenced.contains(std::string(key))) << key << " is referenced by no file";
    }
}

TEST_F(EmbeddedWebAssetsTest, RequestsBecomeKeys) {
  const std::string script = main_script_key();
  std::string escaped;
  // Writes each "-" as "%2D", so this address finds the script only if the path is percent-decoded
  // before the lookup.
  for (char c : script) escaped += c == '-' ? std::string("%2D") : std::string(1, c);
  // Pairs of request address and expected key. Query and fragment are cut off, a trailing slash is
  // dropped, "/splash" finds its ".html" file, and an unknown path such as "/settings" gets the
  // main page. script.substr(8) is the name behind "/assets/", put here after a backslash, a
  // doubled slash and a "." part that must all lead to the same key.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/index.html"},
      {std::string(kOrigin), "/index.html"},
      {std::string(kOrigin) + "/", "/index.html"},
      {std::string(kOrigin) + "/index.html/", "/index.html"},
      {std::string(kOrigin) + script + "?v=2#top", script},
      {std::string(kOrigin) + escaped, script},
      {std::string(kOrigin) + "/splash", "/splash.html"},
      {std::string(kOrigin) + "/splash.html", "/splash.html"},
      {std::string(kOrigin) + "/settings", "/index.html"},
      {std::string(kOrigin) + "/assets\\" + script.substr(8), script},
      {std::string(kOrigin) + "//assets/./" + script.substr(8), script},
      {std::string(kOrigin) + "/assets/../index.html", "/index.html"},
      {"http://evil.example/splash.html", "/index.html"},  // outside the app origin
      {std::string(kOrigin) + "/%FF%FE", "/index.html"},
  };
  for (const auto& [url, key] : cases) {
    auto r = serve(url);
    EXPECT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.key, key) << url;
    EXPECT_EQ(r.body, *assets.lookup_asset(key)) << url;
    // The policy depends on the key that was served, not on the address: "/settings" ends in no
    // ".html" but gets the main page and so carries one.
    EXPECT_EQ(r.content_security_policy.has_value(), key.ends_with(".html")) << url;
  }
}

TEST_F(EmbeddedWebAssetsTest, PagePolicyCarriesOneHashPerServedScript) {
  auto r = serve("/index.html");
  ASSERT_TRUE(r.content_security_policy);
  // A multiset, so two scripts with the same bytes need two entries in the header.
  std::multiset<std::string> expected;
  for (std::string_view key : assets.keys())
    if (key.ends_with(".js")) expected.insert("'sha256-" + sha256_base64(*assets.lookup_asset(key)) + "'");
  ASSERT_FALSE(expected.empty());

  std::string header = *r.content_security_policy;
  std::string configured(policy);
  const std::string script_src = "script-src 'self' 'wasm-unsafe-eval'";
  // The hashes are expected directly behind the configured script sources, so the text from there
  // to the next ";" is what was added. If no ";" follows, the directive is the last one and the
  // rest of the header is taken.
  std::size_t at = header.find(script_src);
  ASSERT_NE(at, std::string::npos) << header;
  std::size_t end = header.find(';', at);
  std::string added = header.substr(at + script_src.size(), end == std::string::npos ? std::string::npos
                                                                                    : end - at - script_src.size());
  std::multiset<std::string> got;
  // Each added source must follow exactly one space. For " 'a' 'b'" the first round stores 'a' and
  // leaves i on the second space, and the next round stores 'b' and ends the loop.
  for (std::size_t i = 0; i < added.size();) {
    ASSERT_EQ(added[i], ' ');
    std::size_t j = added.find(' ', i + 1);
    got.insert(added.substr(i + 1, j == std::string::npos ? std::string::npos : j - i - 1));
    i = j == std::string::npos ? added.size() : j;
  }
  EXPECT_EQ(got, expected);
  // 44 Base64 characters, seven for "sha256-" and two quotes make 53.
  for (const auto& h : got) EXPECT_EQ(h.size(), 53u);
  // Every other directive stays as configured.
  EXPECT_EQ(header.substr(0, at) + script_src + header.substr(end == std::string::npos ? header.size() : end),
            configured);
  // The hashes cover all scripts in the assets, not those a page loads, so the splash page gets
  // the same header and even an unknown page gets the full number.
  EXPECT_EQ(serve("/splash").content_security_policy, header);
  EXPECT_EQ(assets.csp_hashes_for_page("/nowhere.html").size(), expected.size());
}

TEST(BuildPageCsp, AddsSelfAndMissingDirectives) {
  // One hash of each kind drives the cases. In the first, style-src is missing and is appended
  // with 'self' before its hash. In the second, script-src lacks 'self' and gets it in front,
  // while the empty directive and the doubled space disappear. Without hashes the policy comes
  // back unchanged.
  const CspSourceHash hashes[] = {{CspHashKind::Script, "'sha256-A'"}, {CspHashKind::Style, "'sha256-B'"}};
  EXPECT_EQ(build_page_csp("default-src 'self'; script-src 'self' blob:", hashes),
            "default-src 'self'; script-src 'self' blob: 'sha256-A'; style-src 'self' 'sha256-B'");
  EXPECT_EQ(build_page_csp("script-src blob:;  ;style-src  'self'", hashes),
            "script-src 'self' blob: 'sha256-A'; style-src 'self' 'sha256-B'");
  EXPECT_EQ(build_page_csp("default-src 'self'", {}), "default-src 'self'");
}

TEST(ContentType, SignatureThenExtension) {
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
  const std::vector<std::uint8_t> ttf = {0x00, 0x01, 0x00, 0x00, 0x00, 0x10};
  const std::vector<std::uint8_t> text = {'h', 'i'};
  struct Case {
    std::string_view path;
    const std::vector<std::uint8_t>& head;
    std::string_view type;
  };
  // The bytes "hi" match no signature, so the rows with `text` test the extension alone. An
  // extension that is not known, as in "a.weird", gives text/html, and so does "settings", which
  // counts as an extension because it has no ".".
  const Case cases[] = {
      {"assets/logo-AbC.png", png, "image/png"},
      {"assets/logo-AbC.js", png, "image/png"},  // the signature wins
      {"assets/Lato-Bold-x.ttf", ttf, "application/font-sfnt"},
      {"assets/mark.svg", png, "image/svg+xml"},  // .svg skips the signature step
      {"a.js", text, "text/javascript"},
      {"a.mjs", text, "text/javascript"},
      {"a.css", text, "text/css"},
      {"a.less", text, "text/css"},
      {"a.sass", text, "text/css"},
      {"a.styl", text, "text/css"},
      {"a.csv", text, "text/csv"},
      {"a.html", text, "text/html"},
      {"a.json", text, "application/json"},
      {"a.jsonld", text, "application/ld+json"},
      {"a.ico", text, "image/vnd.microsoft.icon"},
      {"a.mp4", text, "video/mp4"},
      {"a.rtf", text, "application/rtf"},
      {"a.txt", text, "text/plain"},
      {"a.bin", text, "application/octet-stream"},
      {"a.weird", text, "text/html"},
      {"settings", text, "text/html"},
      {"js", text, "text/javascript"},  // no ".": the whole path is the extension
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.head), c.type) << c.path;
}

TEST_F(EmbeddedWebAssetsTest, ServedContentTypesAndStoredStreams) {
  for (std::string_view key : assets.keys()) {
    std::string url = std::string(kOrigin) + std::string(key);
    auto plain = serve(url);
    auto packed = serve(url, true);
    SCOPED_TRACE(url);
    // Keys of other kinds get an empty expectation; for them the test only checks that the plain
    // and packed responses agree.
    std::string_view expected = key.ends_with(".js")    ? "text/javascript"
                                : key.ends_with(".css") ? "text/css"
                                : key.ends_with(".html") ? "text/html"
                                                         : "";
    if (!expected.empty()) {
      EXPECT_EQ(plain.content_type, expected);
    }
    // Type and policy describe the unpacked content, so they must not change with the encoding of
    // the body.
    EXPECT_EQ(packed.content_type, plain.content_type);
    EXPECT_EQ(packed.content_security_policy, plain.content_security_policy);
    EXPECT_FALSE(plain.content_encoding);
    ASSERT_EQ(packed.content_encoding, "br");
    auto stored = assets.lookup_compressed(key);
    // The packed body has to be the stored stream byte for byte.
    EXPECT_TRUE(std::equal(packed.body.begin(), packed.body.end(), stored->data.begin(), stored->data.end()));
  }
}

TEST(PercentDecode, InvalidUtf8BecomesReplacement) {
  // EF BF BD is the replacement character. A sequence that is cut short, as in "%E2%82", gets one
  // for its whole valid beginning, while the overlong form and the surrogate get one per byte, two
  // and three. Broken escapes such as "%zz" and "%4" stay as they were written.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a%2Db", "a-b"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},
      {"%E2%82x", "\xEF\xBF\xBDx"},
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong form
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"%zz%4", "%zz%4"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_lossy(in), out) << in;
}

}  // namespace
}  // namespace velk::app

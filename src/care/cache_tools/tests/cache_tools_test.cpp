// The cache tools' records and requests: the fixed texts at their lengths, the
// keys of every record in the pages' order, and how requests are read.
#include "care/cache_tools/cache_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"

namespace velk::care {
namespace {

// Pins what the cache tools put on the wire and what they accept back. The fixed texts are held to
// their lengths in characters, default-built records and enum values are encoded and compared with
// literal key and word lists, and request texts are decoded to see what is tolerated and what is
// refused. The helpers turn each encoded value into a list of strings, so one comparison checks
// spelling, order and completeness together. The tests share no state and can run in any order.
std::size_t characters(std::string_view utf8) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for them and
  // something else for the first byte of a character. An em dash (E2 80 94) therefore adds 1, not
  // 3.
  for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(CacheTools, FixedTextsHaveTheirPublishedLengths) {
  const struct {
    std::string_view text;
    std::size_t length;
  } cases[] = {
      {kM365ScanSummary, 64},  {kM365ScanNote, 188},      {kM365ClearSummary, 60},   {kM365ClearDetail, 60},
      {kEmailScanSummary, 63}, {kEmailScanNote, 130},     {kEmailActionSummary, 61}, {kCloudScanSummary, 62},
      {kCloudScanNote, 154},   {kCloudActionSummary, 59}, {kDevScanSummary, 70},     {kDevScanNote, 110},
      {kDevClearSummary, 55},
  };
  // EXPECT rather than ASSERT lets one run report every text whose length is off, each printed
  // with its wording.
  for (const auto& c : cases) EXPECT_EQ(characters(c.text), c.length) << c.text;
}

// Reads the encoded text back and lists its top-level keys as the parsed object yields them. The
// expected lists are not alphabetical, so the comparisons also need a parser that keeps the order
// of the text.
std::vector<std::string> keys_of(const std::string& encoded) {
  auto parsed = json::parse(encoded);
  EXPECT_TRUE(parsed) << encoded;
  std::vector<std::string> keys;
  // The EXPECT above does not stop the function, so the result is tested again before it is
  // dereferenced. A failed parse gives an empty list, which fails the caller's comparison too.
  if (parsed && parsed->is_object())
    for (const auto& [k, v] : parsed->as_object()) keys.push_back(k);
  return keys;
}

using Keys = std::vector<std::string>;

TEST(CacheTools, RecordsWriteTheirKeysInThePagesOrder) {
  // Default-built records are enough, because keys are expected even where the value is empty or
  // null.
  EXPECT_EQ(keys_of(json::encode(M365Target{})),
            (Keys{"id", "kind", "displayName", "path", "sizeBytes", "present", "highImpact", "riskNote", "clearable"}));
  EXPECT_EQ(keys_of(json::encode(EmailTarget{})), (Keys{"id", "client", "kind", "displayName", "path", "sizeBytes",
                                                        "present", "clearable", "riskNote", "tccBlocked"}));
  EXPECT_EQ(keys_of(json::encode(CloudProvider{})),
            (Keys{"service", "displayName", "processRunning", "syncRoot", "syncRootBytes", "orphanCachePath",
                  "orphanCacheBytes", "remnantOnly", "conflictCount", "conflictBytes", "conflicts",
                  "onlineOnlySupported", "onlineOnlyNote", "onlineOnlyCandidates"}));
  EXPECT_EQ(keys_of(json::encode(CloudConflict{})), (Keys{"path", "sizeBytes", "marker", "inSyncRoot"}));
  EXPECT_EQ(keys_of(json::encode(OnlineOnlyCandidate{})), (Keys{"path", "sizeBytes", "name"}));
  EXPECT_EQ(keys_of(json::encode(DevTarget{})),
            (Keys{"id", "ecosystem", "path", "sizeBytes", "kind", "note", "clearable"}));
  // Absent paths and ids are written as null.
  EXPECT_NE(json::encode(CloudProvider{}).find(R"("syncRoot":null,"syncRootBytes":0,"orphanCachePath":null,)"),
            std::string::npos);
}

template <class E>
std::vector<std::string> words_of(std::initializer_list<E> values) {
  // Each value is kept as its JSON text, quotes included, which is why the expected words carry
  // escaped quotes.
  std::vector<std::string> out;
  for (E v : values) out.push_back(json::encode(v));
  return out;
}

TEST(CacheTools, WordListsAreWrittenAsThePagesRead) {
  using K = M365TargetKind;
  // Values and words are paired by position, so a new enumerator needs an entry in both lists at
  // the same place.
  EXPECT_EQ(words_of({K::TeamsClassicCache, K::TeamsNewCache, K::OutlookRoamCache, K::OutlookProfileData,
                      K::OneDriveAppCache, K::OfficeCache}),
            (Keys{"\"teamsClassicCache\"", "\"teamsNewCache\"", "\"outlookRoamCache\"", "\"outlookProfileData\"",
                  "\"oneDriveAppCache\"", "\"officeCache\""}));
  EXPECT_EQ(words_of({MailClient::AppleMail, MailClient::OutlookMac, MailClient::Thunderbird}),
            (Keys{"\"appleMail\"", "\"outlookMac\"", "\"thunderbird\""}));
  using T = EmailTargetKind;
  EXPECT_EQ(words_of({T::EnvelopeIndex, T::AttachmentCache, T::ThunderbirdSearchIndex, T::ThunderbirdCache,
                      T::OutlookSearchCache, T::MailDataGuidance}),
            (Keys{"\"envelopeIndex\"", "\"attachmentCache\"", "\"thunderbirdSearchIndex\"", "\"thunderbirdCache\"",
                  "\"outlookSearchCache\"", "\"mailDataGuidance\""}));
  using C = CloudService;
  EXPECT_EQ(words_of({C::OneDrive, C::Dropbox, C::GoogleDrive, C::ICloud, C::Box}),
            (Keys{"\"oneDrive\"", "\"dropbox\"", "\"googleDrive\"", "\"iCloud\"", "\"box\""}));
  using D = DevEcosystem;
  EXPECT_EQ(words_of({D::Node, D::NpmCache, D::Rust, D::Go, D::Gradle, D::Maven, D::Xcode, D::Android, D::Docker,
                      D::Git, D::Other}),
            (Keys{"\"node\"", "\"npmCache\"", "\"rust\"", "\"go\"", "\"gradle\"", "\"maven\"", "\"xcode\"",
                  "\"android\"", "\"docker\"", "\"git\"", "\"other\""}));
}

TEST(CacheTools, RequestsIgnoreUnknownKeysAndNameMissingAndRepeatedOnes) {
  auto m = json::decode_text<M365ClearRequest>(
      R"({"targetIds":["a"],"confirmed":true,"forceQuitTeams":false,"extra":{"x":1}})");
  // ASSERT, because the next lines dereference the result.
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->targetIds, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(m->confirmationToken.has_value());
  // An explicit null must read the same as an absent key: no token.
  auto null_token = json::decode_text<DevClearRequest>(
      R"({"paths":[],"confirmed":true,"irreversible":true,"confirmationToken":null})");
  ASSERT_TRUE(null_token) << null_token.error();
  EXPECT_FALSE(null_token->confirmationToken.has_value());

  // Takes any decode result and gives its error. An unexpected success becomes the word "decoded",
  // so the comparison fails with a readable text instead of asking a good result for its error.
  const auto error_of = [](auto decoded) { return decoded ? std::string("decoded") : decoded.error(); };
  // Each of these texts leaves out one required key, so the message can name only that one.
  EXPECT_EQ(error_of(json::decode_text<M365ClearRequest>(R"({"targetIds":[],"confirmed":true})")),
            "missing field `forceQuitTeams`");
  EXPECT_EQ(error_of(json::decode_text<EmailActionRequest>(R"({"action":"","targetIds":[]})")),
            "missing field `confirmed`");
  EXPECT_EQ(error_of(json::decode_text<CloudActionRequest>(R"({"action":"x","paths":[],"confirmed":true})")),
            "missing field `cloudPropagationAcknowledged`");
  EXPECT_EQ(error_of(json::decode_text<DevClearRequest>(R"({"paths":[],"confirmed":true})")),
            "missing field `irreversible`");
  // Only the start of the message is pinned; whatever follows the field name may vary.
  EXPECT_THAT(
      error_of(json::decode_text<EmailActionRequest>(R"({"action":"a","action":"b","targetIds":[],"confirmed":true})")),
      ::testing::StartsWith("duplicate field `action`"));
}

}  // namespace
}  // namespace velk::care

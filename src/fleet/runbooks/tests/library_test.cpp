// The signed runbook library: the built-in text and key, variants signed with
// a key made in the test, the Windows overlay, the listing and the runs.
#include "fleet/runbooks/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <string>

#include "velk/base/hex.h"
#include "velk/base/strings.h"
#include "velk/removal/confirm.h"

namespace velk::fleet {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A key pair made for the test, and the built-in content re-signed with it.
class TestSigner {
 public:
  TestSigner() {
    // libsodium must be initialised before the key pair is made. sodium_init returns 0 the first
    // time and 1 when it was already done, so both count as success; this matters because the
    // tests build several signers.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_.data(), sk_.data());
  }
  RunbookPublicKey key() const { return pk_; }

  // The built-in library content, parsed but not verified.
  static SignedLibrary builtin() { return json::decode_text<SignedLibrary>(embedded_runbook_library()).value(); }

  // `library` with a fresh signature of its content under the test key.
  SignedLibrary signed_copy(SignedLibrary library) const {
    // The message is built from the parsed fields and leaves signatureHex out, so content that
    // already carries a signature can be signed again without clearing it first.
    const auto message = runbook_signing_message(library).value();
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    // The length output is not needed, since a detached Ed25519 signature has the fixed size of
    // crypto_sign_BYTES, 64 bytes.
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk_.data());
    library.signatureHex = to_hex(sig);
    return library;
  }

 private:
  RunbookPublicKey pk_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk_{};
};

// The text edits in the tests below match this encoder's exact indentation and its space after
// each colon, so a change of layout breaks their search strings.
std::string pretty(const SignedLibrary& library) { return json::encode_pretty(library) + "\n"; }

// A search text that is not found is recorded as a test failure and the input comes back
// unchanged. Without that check, a variant could pass or fail for the wrong reason because its
// edit never happened.
std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(RunbookLibrary, BuiltInLibraryVerifiesAndListsTenManualWindowsRunbooks) {
  const Result<SignedLibrary> verified = verify_runbook_library();
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->bundleId, "ostel-builtin-m22-v2");
  EXPECT_EQ(verified->libraryVersion, 2u);
  ASSERT_EQ(verified->runbooks.size(), 10u);
  // The signed content as written for macOS: gated steps carry no guidance,
  // manual ones always do.
  for (const LibraryRunbook& r : verified->runbooks) {
    EXPECT_THAT(r.platforms, ElementsAre("macos"));
    EXPECT_EQ(r.evidence.size(), 2u);
    for (const LibraryStep& s : r.steps) EXPECT_EQ(s.instruction.empty(), s.gated) << r.id << " " << s.id;
  }

  const LibraryListing listing = build_library_listing();
  EXPECT_TRUE(listing.ok);
  EXPECT_TRUE(listing.signatureValid);
  EXPECT_EQ(listing.bundleId, "ostel-builtin-m22-v2");
  EXPECT_EQ(listing.libraryVersion, 2u);
  // The leading number counts the runbooks shown, not those in the signed text; a listing over a
  // shortened library starts with 9.
  EXPECT_EQ(listing.summary,
            "10 Windows content runbooks (RB-01…RB-10) over signed library v2 (signature valid; not re-signed).");
  EXPECT_THAT(listing.platformNote, StartsWith("Phase 3 content port only — signed JSON unchanged;"));
  ASSERT_EQ(listing.runbooks.size(), 10u);
  for (std::size_t i = 0; i < listing.runbooks.size(); ++i) {
    const LibraryRunbook& r = listing.runbooks[i];
    // Pads the number to two digits: index 0 expects "rb01_" and index 9 expects "rb10_".
    EXPECT_THAT(r.id, StartsWith((i < 9 ? "rb0" : "rb") + std::to_string(i + 1) + "_"));
    EXPECT_EQ(r.version, 1u);
    EXPECT_THAT(r.platforms, ElementsAre("windows"));
    EXPECT_EQ(r.evidence.size(), 2u);
    EXPECT_FALSE(r.valueNote.empty());
    // As each shown step is manual and ungated, the consent gate of a run finds nothing
    // destructive in an unmodified listing.
    for (const LibraryStep& s : r.steps) {
      EXPECT_EQ(s.action, "noop:manual");
      EXPECT_FALSE(s.gated);
      EXPECT_FALSE(s.instruction.empty()) << r.id << " " << s.id;
    }
  }
  EXPECT_EQ(listing.runbooks[8].name, "Print Spooler Deep Reset");
  EXPECT_EQ(listing.runbooks[8].steps[1].label, "Remove/re-add printer drivers (manual — removes printer bindings)");
}

TEST(RunbookLibrary, SigningJsonIsCompactWithEveryKey) {
  SignedLibrary library;
  library.schemaVersion = 1;
  // Covers the escaping rules in one string: the quote, the backslash and the control character 1
  // must come out escaped, while é stays as raw UTF-8.
  library.bundleId = "b\"\\\x01é";
  library.libraryVersion = 7;
  LibraryRunbook r;
  r.id = "x";
  r.version = 1;
  r.steps = {LibraryStep{"s", "l\n", "noop:manual", false, ""}};
  library.runbooks = {r};
  library.signatureHex = "ignored";
  // Empty strings, empty lists and false flags are written too, and signatureHex is absent
  // although it was set. Any change in key order, escaping or omitted defaults changes the hash,
  // and existing signatures would then no longer verify.
  EXPECT_EQ(runbook_signing_json(library).value(),
            "{\"schemaVersion\":1,\"bundleId\":\"b\\\"\\\\\\u0001é\",\"libraryVersion\":7,\"runbooks\":[{\"id\":\"x\","
            "\"version\":1,\"name\":\"\",\"preconditions\":\"\",\"evidence\":[],\"steps\":[{\"id\":\"s\",\"label\":"
            "\"l\\n\",\"action\":\"noop:manual\",\"gated\":false,\"instruction\":\"\"}],\"postCheck\":\"\","
            "\"platforms\":[],\"valueNote\":\"\"}]}");
  const auto message = runbook_signing_message(library).value();
  EXPECT_EQ(message[0], 1);
}

// One row of the table test below. The text is a function of the signer, so each row is signed, or
// deliberately spoiled, with the same key pair whose public key then verifies it.
struct Variant {
  std::string name;
  std::function<std::string(const TestSigner&)> text;
  std::string error;  // empty: verifies
};

TEST(RunbookLibrary, VariantsSignedInTheTest) {
  const auto signed_text = [](const TestSigner& s) { return pretty(s.signed_copy(TestSigner::builtin())); };
  // Applies the change before signing, so the signature is valid and verification gets as far as
  // the action check. The returned lambda holds its own copy of the change, because it runs after
  // this call has ended.
  const auto signed_with = [](std::function<void(SignedLibrary&)> change) {
    return [change](const TestSigner& s) {
      SignedLibrary library = TestSigner::builtin();
      change(library);
      return pretty(s.signed_copy(library));
    };
  };
  // The signature covers parsed values, not the file's characters, so new indentation, an escaped
  // dash or an unknown key still verify. An edit to a signed value after signing does not. The
  // other rows each stop at one particular check, and the exact error shows which one.
  const std::vector<Variant> variants = {
      {"as signed", signed_text, ""},
      {"re-indented", [](const TestSigner& s) { return json::encode(s.signed_copy(TestSigner::builtin())); }, ""},
      {"non-ASCII as an escape", [&](const TestSigner& s) { return replace_first(signed_text(s), "—", "\\u2014"); },
       ""},
      {"one changed label",
       [&](const TestSigner& s) {
         return replace_first(signed_text(s), "\"Cancel all pending print jobs\"", "\"Cancel all pending print job\"");
       },
       "runbook library signature verification failed"},
      {"one changed instruction",
       [&](const TestSigner& s) { return replace_first(signed_text(s), "Send a test page", "Send a test pages"); },
       "runbook library signature verification failed"},
      {"one changed gated flag",
       [&](const TestSigner& s) { return replace_first(signed_text(s), "\"gated\": false", "\"gated\": true"); },
       "runbook library signature verification failed"},
      {"upper-case hex",
       [](const TestSigner& s) {
         SignedLibrary library = s.signed_copy(TestSigner::builtin());
         // The bytes of the signature stay the same; only their spelling changes. The decoder
         // accepts lower-case digits only, so this fails as an encoding error and not as a wrong
         // signature.
         library.signatureHex = to_upper_ascii(library.signatureHex);
         return pretty(library);
       },
       "invalid signatureHex encoding"},
      {"odd length",
       [](const TestSigner& s) {
         SignedLibrary library = s.signed_copy(TestSigner::builtin());
         // Leaves 127 of the 128 hex digits, so the last byte is incomplete and decoding fails.
         library.signatureHex.pop_back();
         return pretty(library);
       },
       "invalid signatureHex encoding"},
      {"63 bytes",
       [](const TestSigner& s) {
         SignedLibrary library = s.signed_copy(TestSigner::builtin());
         // 126 digits are valid hex for 63 bytes, so decoding succeeds and the separate length
         // check has to refuse it.
         library.signatureHex.resize(126);
         return pretty(library);
       },
       "signature must be 64 bytes"},
      {"signed by another key",
       [](const TestSigner&) { return pretty(TestSigner().signed_copy(TestSigner::builtin())); },
       "runbook library signature verification failed"},
      {"unlisted action",
       signed_with([](SignedLibrary& l) { l.runbooks[3].steps[0].action = "core_runbook:reset_wifi"; }),
       "library integrity: non-allowlisted action core_runbook:reset_wifi"},
      {"listed action in upper case",
       signed_with([](SignedLibrary& l) { l.runbooks[6].steps[0].action = "NOOP:MANUAL"; }),
       "library integrity: non-allowlisted action NOOP:MANUAL"},
      {"schemaVersion 2, checked before the signature",
       [](const TestSigner& s) {
         SignedLibrary library = s.signed_copy(TestSigner::builtin());
         library.schemaVersion = 2;
         // This value would fail the hex check by itself. Getting the schema error instead proves
         // that the version is looked at first.
         library.signatureHex = "XYZ";
         return pretty(library);
       },
       "unsupported runbook library schemaVersion 2"},
      {"a key given twice",
       [&](const TestSigner& s) {
         // The parser refuses a repeated key even when both values agree, so a text can't hold two
         // readings of one field.
         return replace_first(signed_text(s), "\"libraryVersion\": 2,",
                              "\"libraryVersion\": 2, \"libraryVersion\": 2,");
       },
       "embedded library parse: duplicate field `libraryVersion`"},
      {"a runbook without platforms",
       [&](const TestSigner& s) {
         // Removes the list from the first runbook only. The search text includes the line breaks
         // and indentation of the pretty encoder. platforms has no default, so parsing fails
         // before any signature check.
         return replace_first(signed_text(s), "\"platforms\": [\n        \"macos\"\n      ],", "");
       },
       "embedded library parse: missing field `platforms`"},
      {"unknown keys are ignored",
       [&](const TestSigner& s) { return replace_first(signed_text(s), "{", "{\"comment\": [1, {}],"); }, ""},
  };
  const TestSigner signer;
  for (const Variant& v : variants) {
    // The source only views the text. The temporary string lives until the end of this statement,
    // which is long enough because the result owns its strings.
    const Result<SignedLibrary> out = verify_runbook_library(LibrarySource{v.text(signer), signer.key()});
    if (v.error.empty()) {
      EXPECT_TRUE(out) << v.name << ": " << (out ? "" : out.error());
    } else {
      ASSERT_FALSE(out) << v.name;
      EXPECT_EQ(out.error(), v.error) << v.name;
    }
  }
}

TEST(RunbookLibrary, OptionalKeysTakeTheirDefaults) {
  const TestSigner signer;
  SignedLibrary library = TestSigner::builtin();
  // The fields are set to their defaults before signing. Their keys are then cut from the text,
  // and the parser fills in the same values, so the signing JSON is unchanged and the signature
  // still holds. With any other signed value, cutting the key would break the signature.
  library.runbooks[0].valueNote.clear();
  library.runbooks[0].steps[0].gated = false;
  library.runbooks[0].steps[0].instruction.clear();
  std::string text = pretty(signer.signed_copy(library));
  // The comma before the key is removed with it, because valueNote is the last key of its runbook
  // and a trailing comma would not be valid JSON.
  text = replace_first(text, ",\n      \"valueNote\": \"\"", "");
  text = replace_first(text,
                       "\"action\": \"core_runbook:reset_printing\",\n          \"gated\": false,\n          "
                       "\"instruction\": \"\"",
                       "\"action\": \"core_runbook:reset_printing\"");
  const Result<SignedLibrary> out = verify_runbook_library(LibrarySource{text, signer.key()});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->runbooks[0].valueNote, "");
  EXPECT_FALSE(out->runbooks[0].steps[0].gated);
}

TEST(RunbookLibrary, KeyThatIsNoPointIsRefused) {
  const TestSigner signer;
  RunbookPublicKey not_a_point{};  // y = 0: a point of small order
  const Result<SignedLibrary> out =
      verify_runbook_library(LibrarySource{pretty(signer.signed_copy(TestSigner::builtin())), not_a_point});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "invalid runbook public key");
}

TEST(RunbookLibrary, ListingOverAShortOrFailingLibrary) {
  const TestSigner signer;
  SignedLibrary nine = TestSigner::builtin();
  // Drops the fifth runbook, so rb06 moves up to index 4, which is checked below.
  nine.runbooks.erase(nine.runbooks.begin() + 4);
  LibraryRunbook foreign = nine.runbooks[0];
  // The signed library has ten runbooks again, but this id has no Windows overlay. The listing
  // therefore shows nine and is not ok, although the signature is valid: ok also depends on the
  // overlay being complete.
  foreign.id = "rb11_extra";
  nine.runbooks.push_back(foreign);
  const LibraryListing short_listing =
      build_library_listing(LibrarySource{pretty(signer.signed_copy(nine)), signer.key()});
  EXPECT_FALSE(short_listing.ok);
  EXPECT_TRUE(short_listing.signatureValid);
  EXPECT_THAT(short_listing.summary, StartsWith("9 Windows content runbooks"));
  ASSERT_EQ(short_listing.runbooks.size(), 9u);
  EXPECT_EQ(short_listing.runbooks[4].id, "rb06_search_index_rebuild");

  // The built-in text is checked with the wrong key. Nothing from the unverified text reaches the
  // listing: bundle id, version and runbooks keep their empty defaults, and only the error is
  // passed on.
  const LibraryListing failed = build_library_listing(LibrarySource{embedded_runbook_library(), signer.key()});
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.signatureValid);
  EXPECT_EQ(failed.summary, "Runbook library unavailable: runbook library signature verification failed");
  EXPECT_EQ(failed.platformNote, "runbook library signature verification failed");
  EXPECT_EQ(failed.bundleId, "");
  EXPECT_EQ(failed.libraryVersion, 0u);
  EXPECT_TRUE(failed.runbooks.empty());
}

TEST(RunbookLibraryRun, ManualStepsOfTheOverlay) {
  const LibraryRunResult run = run_library_runbook("rb01_printer_subsystem_reset", false, std::nullopt);
  // Even a normal run of a known runbook is not ok, since nothing was carried out. The guidance is
  // in the detail text, and the steps list stays empty.
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.runbookId, "rb01_printer_subsystem_reset");
  EXPECT_EQ(run.name, "Printer Subsystem Reset");
  EXPECT_EQ(run.outcome, "notApplicable");
  EXPECT_EQ(run.summary,
            "Unavailable — Windows M22 execution not implemented this phase (content-only port; no mutation).");
  EXPECT_EQ(run.platformNote, "Unavailable:mutation_surface=none;signing=unchanged;overlay=windows_content");
  EXPECT_TRUE(run.steps.empty());
  EXPECT_FALSE(run.ledgerRecorded);
  const std::string head =
      "Follow the listed manual steps outside VELK if the client consents. Automated dispatch stays off.\n\n";
  // Must stop the test on a mismatch: the next line cuts the detail at the head's length, and
  // substr throws when the text is shorter than that.
  ASSERT_THAT(run.detail, StartsWith(head));
  const std::vector<std::string_view> lines = split(std::string_view(run.detail).substr(head.size()), '\n');
  // After the head, the detail holds one line for each manual step, in the order label, action in
  // brackets, instruction. The pieces are views into run.detail, so run has to stay alive while
  // they are used.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(std::string(lines[0]),
              StartsWith("• Stop Print Spooler (manual — sc.exe) [noop:manual]: From an elevated Command Prompt run "
                         "\"sc.exe stop Spooler\""));
  EXPECT_THAT(std::string(lines[2]), StartsWith("• Submit a test page (manual) [noop:manual]: "));
}

TEST(RunbookLibraryRun, UnknownIdsAndAFailingLibrary) {
  // Differs from a known id only in case, so ids match exactly. Consent makes no difference to an
  // unknown id.
  const LibraryRunResult upper = run_library_runbook("RB01_PRINTER_SUBSYSTEM_RESET", true, std::nullopt);
  EXPECT_EQ(upper.name, "");
  EXPECT_EQ(upper.outcome, "notApplicable");
  EXPECT_EQ(upper.summary, "Unavailable — unknown runbook id for Windows content port.");
  EXPECT_EQ(upper.detail, "No Windows overlay for “RB01_PRINTER_SUBSYSTEM_RESET”.");
  EXPECT_EQ(upper.platformNote, "NotApplicable");

  // One label changed after signing.
  const TestSigner signer;
  // Kept in a named string because the source below only views it and is used for several calls.
  const std::string changed = replace_first(pretty(signer.signed_copy(TestSigner::builtin())),
                                            "Submit a test page (manual)", "Submit two test pages (manual)");
  const LibrarySource failing{changed, signer.key()};
  // The known and the unknown id get the same answer, so verification comes before the id lookup.
  // The failed listing holds no runbooks, so the consent gate finds no step to stop at and the run
  // goes on to verify the library itself.
  for (const std::string id : {"rb01_printer_subsystem_reset", "nope"}) {
    const LibraryRunResult run = run_library_runbook(build_library_listing(failing), failing, id, false, std::nullopt);
    EXPECT_EQ(run.outcome, "inconclusive") << id;
    EXPECT_EQ(run.runbookId, id);
    EXPECT_EQ(run.summary, "Unavailable — library verify failed: runbook library signature verification failed");
    EXPECT_EQ(run.detail, "runbook library signature verification failed");
    EXPECT_EQ(run.platformNote, "signature_verify=fail");
  }
}

TEST(RunbookLibraryRun, DestructiveStepPassesOnlyWithConsentAndAToken) {
  // The lookup compares the action exactly, so upper case does not match.
  EXPECT_TRUE(runbook_catalog_lookup("m365:clear_teams_caches"));
  EXPECT_FALSE(runbook_catalog_lookup("M365:clear_teams_caches"));
  EXPECT_FALSE(runbook_catalog_lookup("noop:manual"));

  LibraryListing listing = build_library_listing();
  ASSERT_TRUE(listing.ok);
  // The overlay has no destructive steps, so one is planted in this copy of the listing to reach
  // the gate. The library source stays the built-in one and still verifies. Index 1 is rb02, the
  // runbook run below.
  listing.runbooks[1].steps[1].action = "m365:clear_teams_caches";
  const std::string id = "rb02_teams_cache_repair";
  // The token is issued for a text that joins a fixed prefix and the runbook id; the run has to
  // check it against the same text.
  const std::string token = removal::issue_purge_confirmation("runbook-delete:" + id).value();

  // A valid token does not replace consent. This refusal also leaves the token unused, as the same
  // one is accepted further down. Name and platform note are empty because the gate answers before
  // the runbook is looked up.
  LibraryRunResult refused = run_library_runbook(listing, LibrarySource{}, id, false, token);
  EXPECT_EQ(refused.outcome, "inconclusive");
  EXPECT_EQ(refused.summary, "permanent delete refused: explicit consent is required");
  EXPECT_EQ(refused.name, "");
  EXPECT_EQ(refused.platformNote, "");
  refused = run_library_runbook(listing, LibrarySource{}, id, true, std::nullopt);
  EXPECT_EQ(refused.summary, "permanent delete refused: confirmation token is required");

  // Consent and token together open the gate, but the outcome is still notApplicable, since a run
  // only lists manual steps.
  const LibraryRunResult passed = run_library_runbook(listing, LibrarySource{}, id, true, token);
  EXPECT_EQ(passed.outcome, "notApplicable");
  EXPECT_EQ(passed.name, "Microsoft Teams Cache Repair");
  // The same call again is refused: a token is used up by the run that it lets through. The order
  // of these calls therefore matters, and each further gated run needs a new token.
  EXPECT_EQ(run_library_runbook(listing, LibrarySource{}, id, true, token).summary,
            "permanent delete refused: confirmation token is not valid");

  // Another runbook of the same listing needs no consent.
  EXPECT_EQ(run_library_runbook(listing, LibrarySource{}, "rb07_time_sync_guidance", false, std::nullopt).outcome,
            "notApplicable");
}

}  // namespace
}  // namespace velk::fleet

/*
 * Fetches a definition set in three requests and hands it to the engine once its parts prove
 * consistent. The signature covers the manifest, and the manifest in turn vouches for the bundle
 * through hashes, version, expiry and lists, so the checks must run in that order. The small
 * artefacts come first, which lets an expired or refused version end the sequence before the
 * bundle is requested. Each failure returns at once as a DefinitionError, and the caller's engine
 * state is handed over for change in the last step.
 */
#include "bridge/protection_bridge/definition_transport.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "support/hash.h"
#include "vantrel/engine/definition_formats.h"
#include "vantrel/engine/records.h"
#include "velk/base/text.h"
#include "velk/platform/https_client.h"

namespace velk::bridge {
namespace {

using engine::DefinitionError;
using engine::DefinitionErrorCode;
using Fail = Err<DefinitionError>;

Fail fail(DefinitionErrorCode code, std::string detail = {}) { return Fail{{code, std::move(detail), 0}}; }

}  // namespace

// Gives the text that definition_http_get puts after the number in its error. Codes missing from
// the table, such as 299 or 599, get the fallback text, so a caller can print any status.
std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Refuses a non-HTTPS address before any request is made, then checks the client's own error, the
// status and the size in that order. The body is moved out only when all of them pass.
Result<std::string> definition_http_get(std::string_view url) {
  const std::string_view address = trim_white_space(url);
  // The prefix is compared exactly, after trimming, so an upper-case scheme is refused as well.
  // The length test comes first because a shorter text cannot hold the prefix.
  if (address.size() < 8 || address.substr(0, 8) != "https://") return err(std::string(kDefinitionHttpsRequired));
  platform::HttpsGet request;
  request.url = std::string(address);
  request.timeout = std::chrono::milliseconds(kDefinitionRequestTimeoutMs);
  request.body_limit = kDefinitionBodyLimit;
  auto answer = platform::https_client().get(request);
  if (!answer.ok()) return err(std::move(answer).error());
  // Only 2xx counts as success. A redirect that the client hands back, such as 302, is therefore
  // an error here and its body is dropped.
  if (answer->status < 200 || answer->status > 299)
    return err(fmt::format("http status {} {}", answer->status, http_reason_phrase(answer->status)));
  // The client's flag and the received size are both checked, so a body past the limit is refused
  // even if the flag is not set. A body of exactly 8388608 bytes still passes the size test.
  if (answer->over_limit || answer->body.size() > kDefinitionBodyLimit)
    return err(fmt::format("definition envelope exceeds {} bytes", kDefinitionBodyLimit));
  return std::move(answer->body);
}

Result<std::uint64_t, DefinitionError> definition_fetch_verify(const DefinitionSyncConfig& config,
                                                              engine::DefinitionState& state,
                                                              engine::HashLadder& ladder, engine::TellStore& tells,
                                                              std::uint64_t now) {
  // Without a usable sync configuration the sequence stops here, before any network traffic.
  if (!engine::definition_sync_configured(config)) return fail(DefinitionErrorCode::KeyNotCompiledIn);
  // Joins base, platform and file name into one address and maps any download failure to the Http
  // code, keeping the text as detail. The three artefacts thus share the same limits and error
  // form.
  auto get = [&](std::string_view file) -> Result<std::string, DefinitionError> {
    auto body = definition_http_get(engine::join_url_path(config.base, config.platform, file));
    if (!body.ok()) return fail(DefinitionErrorCode::Http, std::move(body).error());
    return std::move(*body);
  };

  auto manifest_bytes = get("manifest.json");
  if (!manifest_bytes.ok()) return Fail{std::move(manifest_bytes).error()};
  auto signature_bytes = get("manifest.sig");
  if (!signature_bytes.ok()) return Fail{std::move(signature_bytes).error()};
  // The copy below reads exactly 64 bytes, the length of a raw Ed25519 signature, so a shorter or
  // longer body must be refused first.
  if (signature_bytes->size() != 64) return fail(DefinitionErrorCode::UnsignedOrCorrupted);
  engine::Ed25519Signature signature{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(signature_bytes->data()), 64, signature.begin());

  // The signature is checked over the bytes as received, before they are parsed, so the parser
  // sees only a manifest that one of the two configured keys has verified. The key returned here
  // is kept for the record.
  auto key = engine::verify_envelope_signature(*manifest_bytes, signature, config.primaryKey, config.backupKey);
  if (!key.ok()) return Fail{std::move(key).error()};

  auto manifest = engine::parse_definition_manifest(*manifest_bytes);
  if (!manifest.ok()) return fail(DefinitionErrorCode::Parse, std::move(manifest).error());
  // The expiry second itself is already too late: with an expiry of 1000, a now of 999 passes and
  // 1000 is refused.
  if (now >= manifest->expiryUnix) return fail(DefinitionErrorCode::Expired);
  // Asks the engine whether this version may follow the accepted one. Doing so here spares the
  // bundle download, which may be up to the body limit.
  if (auto refusal = engine::accepted_version_refusal(state, manifest->version))
    return Fail{engine::definition_refusal_text(*refusal)};

  auto bundle_bytes = get("bundle.bin");
  if (!bundle_bytes.ok()) return Fail{std::move(bundle_bytes).error()};
  // The bundle has no signature file of its own. Its hash in the signed manifest is what ties
  // these bytes to the key, so parsing waits for this match.
  if (sha256(*bundle_bytes) != manifest->bundleSha256) return fail(DefinitionErrorCode::UnsignedOrCorrupted);
  auto bundle = engine::parse_definition_bundle(*bundle_bytes);
  if (!bundle.ok()) return fail(DefinitionErrorCode::Parse, std::move(bundle).error());
  // The bundle repeats version and expiry, and both must equal the signed values. A manifest of
  // version 7 with a bundle of generation 6 is refused even though the hash matched.
  if (bundle->generation != manifest->version || bundle->expiryUnix != manifest->expiryUnix)
    return fail(DefinitionErrorCode::VersionNotSigned);
  // The two hash lists are compared with the manifest directly, while the rules are compared
  // through their digest. All three must agree before the content is used.
  if (bundle->knownBad != manifest->knownBad || bundle->allow != manifest->allow ||
      engine::rules_sha256(bundle->rules) != manifest->rulesSha256)
    return fail(DefinitionErrorCode::UnsignedOrCorrupted);
  // Runs only when the manifest asks for it by this name. The digest of the engine's test string
  // must be in the known-bad list and absent from the allow list, since a set that does not list
  // it, or also allows it, fails the test.
  if (manifest->selfTest == "eicar-sha256") {
    const Digest32 probe = sha256(engine::self_test_string());
    const bool listed = std::find(bundle->knownBad.begin(), bundle->knownBad.end(), probe) != bundle->knownBad.end();
    const bool allowed = std::find(bundle->allow.begin(), bundle->allow.end(), probe) != bundle->allow.end();
    if (!listed || allowed) return fail(DefinitionErrorCode::SelfTestFailed);
  }

  // The moves below empty the manifest bytes and the bundle's lists, so they must stay after the
  // last check that reads them. Generation and expiry are taken from the signed manifest.
  engine::VerifiedDefinitions record;
  record.signedBody = std::move(*manifest_bytes);
  record.knownBad = std::move(bundle->knownBad);
  record.allow = std::move(bundle->allow);
  record.rules = std::move(bundle->rules);
  record.generation = manifest->version;
  record.signature = signature;
  record.verifyingKey = *key;
  record.expiryUnix = manifest->expiryUnix;
  // The engine has the final word and can still refuse, in which case its refusal is turned into
  // the same error type as the earlier steps.
  if (auto accepted = engine::accept_definition_bundle(state, record, ladder, tells, now); !accepted.ok())
    return Fail{engine::definition_refusal_text(accepted.error())};
  return manifest->version;
}

}  // namespace velk::bridge

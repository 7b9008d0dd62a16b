/*
 * Decides whether a signed definition set may become the live one, and installs it. An envelope is
 * split into header, body and signature, checked against two trust anchors, and handed to
 * accept_definition_bundle, which compares the record with its signed body and refuses old or
 * repeated generations. Only then is the floor raised and stored, the previous live set kept as
 * last known good, and the contents put into the ladder and the tell store. The floor, read back
 * by load_accepted_floor, carries the refusal of older generations across restarts.
 */
#include "vantrel/engine/definition_acceptance.h"

#include <sodium.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "support/files.h"
#include "vantrel/engine/av_service.h"
#include "vantrel/engine/records.h"
#include "vantrel/engine/service_core.h"
#include "velk/platform/folder_walk.h"

namespace velk::engine {

namespace {

void ensure_sodium() {
  // A static local is initialised once even when several threads arrive together, so each helper
  // can call this before using the library.
  static const int ready = sodium_init();
  (void)ready;
}

bool all_zero(const Ed25519Key& k) {
  return std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; });
}

bool valid_public_key(const Ed25519Key& k) {
  ensure_sodium();
  return crypto_core_ed25519_is_valid_point(k.data()) == 1;
}

// The signed message is the 32-byte SHA-256 digest of the body and not the body itself, so a
// signer has to do the same. `sig` must point to 64 bytes.
bool signature_verifies(const Digest32& message, const std::uint8_t* sig, const Ed25519Key& key) {
  ensure_sodium();
  return crypto_sign_verify_detached(sig, message.data(), message.size(), key.data()) == 0;
}

// Reads little-endian, so the bytes 01 02 followed by six zeros give 513. The caller must have
// made sure that eight bytes exist at `at`. Without the cast to unsigned char, a byte of 0x80 or
// more could be sign-extended and set all the higher bits.
std::uint64_t le64(std::string_view b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// 0 means that no set has been accepted yet.
std::uint64_t current_record_generation(const DefinitionState& s) {
  auto cur = s.current.load();
  return cur && cur->has_value() ? (*cur)->generation : 0;
}

// Moves the floor only upwards. A failed exchange reloads `seen`, so if the floor is 5, g is 7 and
// another thread stores 9 first, the loop ends and 9 stays.
void raise_floor(DefinitionState& s, std::uint64_t g) {
  auto seen = s.acceptedFloor.load();
  while (seen < g && !s.acceptedFloor.compare_exchange_weak(seen, g)) {
  }
}

bool same_digests(const std::vector<Digest32>& a, const std::vector<Digest32>& b) { return a == b; }

// Order counts: the same rules in another sequence are a mismatch.
bool same_rules(const std::vector<DefinitionRule>& a, const std::vector<DefinitionRule>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_definition_rule(a[i], b[i])) return false;
  return true;
}

// Steps shared by every accepted set: known-bad digests that the same set
// does not allow go into the ladder, then the rules join the tell list.
void install_contents(const VerifiedDefinitions& record, HashLadder& ladder, TellStore& tells) {
  // Within one set, allow wins over known-bad. Digests are only added here, so those of earlier
  // sets stay in the ladder.
  const std::set<Digest32> allowed(record.allow.begin(), record.allow.end());
  for (const auto& d : record.knownBad)
    if (!allowed.contains(d)) ladder.insert(d);
  if (!record.rules.empty()) tells.append_definition_rules(record.rules);
}

// Checks the signed body against the record: a manifest or a bundle.
Status check_signed_body(const VerifiedDefinitions& r, std::uint64_t now) {
  // The signature covers the body alone, while the record's lists, generation and expiry are
  // separate copies that get installed. Each copy is therefore compared with what the body says.
  const std::string_view body = r.signedBody;
  if (!body.empty() && body.front() == '{') {
    auto m = parse_definition_manifest(body);
    if (!m.ok()) return err(std::move(m).error());
    if (m->version != r.generation) return err("signed version mismatch");
    if (m->expiryUnix != r.expiryUnix) return err("signed expiry mismatch");
    if (!same_digests(m->knownBad, r.knownBad) || !same_digests(m->allow, r.allow)) return err("signed hash set mismatch");
    // A manifest carries just a digest of the rules, so they are hashed for the comparison; a
    // bundle contains the rules and is compared one by one.
    if (rules_sha256(r.rules) != m->rulesSha256) return err("signed rule set mismatch");
    if (m->minEngine > kEngineDefinitionLevel) return err("definition engine version unsupported");
    // The expiry second itself already counts as expired.
    if (now >= m->expiryUnix) return err("definition expired");
    // Runs only when the manifest asks for it. The digest of the test string must be listed as bad
    // and not allowed, since install_contents would leave an allowed digest out of the ladder.
    if (m->selfTest == "eicar-sha256") {
      const Digest32 probe = sha256(self_test_string());
      const bool listed = std::find(r.knownBad.begin(), r.knownBad.end(), probe) != r.knownBad.end();
      const bool allowed = std::find(r.allow.begin(), r.allow.end(), probe) != r.allow.end();
      if (!listed || allowed) return err("definition self-test failed");
    }
    return {};
  }
  if (body.size() >= 8 && body.substr(0, 8) == kDefinitionMagic) {
    auto b = parse_definition_bundle(body);
    if (!b.ok()) return err(std::move(b).error());
    if (b->generation != r.generation) return err("signed version mismatch");
    if (b->expiryUnix != r.expiryUnix || !same_digests(b->knownBad, r.knownBad) || !same_digests(b->allow, r.allow) ||
        !same_rules(b->rules, r.rules))
      return err("signed bundle mismatch");
    if (now >= b->expiryUnix) return err("definition expired");
    return {};
  }
  return err("version is not inside the signed manifest");
}

// Persists a floor above the current one.
Status persist_floor(DefinitionState& state, std::uint64_t g) {
  std::optional<std::filesystem::path> path;
  {
    // The path is copied under the lock so that the file is written without holding it.
    std::shared_lock lk(state.acceptedVersionPathLock);
    path = state.acceptedVersionPath;
  }
  if (path) {
    if (!path->has_filename() || !path->has_parent_path()) return err("accepted version path rejected");
    // Written before the floor in memory is raised: if the write fails, the set is refused and the
    // floor is unchanged. The form, digits and one newline, is the one load_accepted_floor
    // accepts. Without a path the floor lives in memory only.
    if (!atomic_write(*path, fmt::format("{}\n", g)).ok()) return err("accepted version store unwritable");
  }
  raise_floor(state, g);
  return {};
}

}  // namespace

std::string definition_error_display(const DefinitionError& e) {
  switch (e.code) {
    case DefinitionErrorCode::KeyNotCompiledIn: return "definition trust key is not compiled in";
    case DefinitionErrorCode::Http: return "http: " + e.detail;
    case DefinitionErrorCode::TruncatedEnvelope: return "truncated definition envelope";
    case DefinitionErrorCode::BadEnvelopeMagic: return "bad definition envelope magic";
    case DefinitionErrorCode::UnsignedOrCorrupted: return "unsigned or corrupted definition envelope";
    case DefinitionErrorCode::VersionNotSigned: return "definition version is not the signed version";
    case DefinitionErrorCode::SignatureFailed: return "ed25519 signature verification failed";
    case DefinitionErrorCode::Expired: return "definition expired";
    case DefinitionErrorCode::Downgrade: return "definition downgrade refused";
    case DefinitionErrorCode::Replay: return "definition replay refused";
    case DefinitionErrorCode::SelfTestFailed: return "definition self-test failed";
    case DefinitionErrorCode::Parse: return "parse: " + e.detail;
    case DefinitionErrorCode::Apply: return "apply: " + e.detail;
    case DefinitionErrorCode::Accepted: return fmt::format("definitions accepted: generation {}", e.generation);
  }
  return "apply: " + e.detail;
}

// Matches whole texts, so these strings must stay equal to the ones returned by
// accept_definition_bundle and its helpers. A text without a match, such as a signature failure
// found there, becomes an Apply error with the text as detail.
DefinitionError definition_refusal_text(std::string_view refusal) {
  if (refusal == "definition expired") return {DefinitionErrorCode::Expired, {}, 0};
  if (refusal == "hot-reload downgrade refused" || refusal == "definition downgrade refused")
    return {DefinitionErrorCode::Downgrade, {}, 0};
  if (refusal == "hot-reload replay refused" || refusal == "definition replay refused")
    return {DefinitionErrorCode::Replay, {}, 0};
  if (refusal == "definition self-test failed") return {DefinitionErrorCode::SelfTestFailed, {}, 0};
  return {DefinitionErrorCode::Apply, std::string(refusal), 0};
}

bool usable_trust_anchor(const Ed25519Key& key) { return !all_zero(key) && valid_public_key(key); }

bool definition_anchor_usable() {
  const TrustAnchors anchors = definition_trust_anchors();
  return usable_trust_anchor(anchors.primary) || usable_trust_anchor(anchors.backup);
}

// Tries the primary anchor first and returns the key that verified, which the caller stores in the
// record for the second check. If neither anchor is usable, the result is the same SignatureFailed
// as for a wrong signature.
Result<Ed25519Key, DefinitionError> verify_envelope_signature(std::string_view body, std::span<const std::uint8_t, 64> signature,
                                                              const Ed25519Key& primary, const Ed25519Key& backup) {
  const Digest32 message = sha256(body);
  for (const Ed25519Key* key : {&primary, &backup}) {
    if (!usable_trust_anchor(*key)) continue;
    if (signature_verifies(message, signature.data(), *key)) return *key;
  }
  return Err<DefinitionError>{{DefinitionErrorCode::SignatureFailed, {}, 0}};
}

std::optional<std::string> accepted_version_refusal(const DefinitionState& state, std::uint64_t g) {
  if (state.storeCorrupt) return "accepted version store corrupt";
  if (state.floorUnusable.load()) return "hot-reload downgrade refused";
  // A generation equal to the floor passes. After a restart the stored floor is that of the last
  // accepted set, which has to be loadable again while nothing is live.
  if (g < state.acceptedFloor.load()) return "hot-reload downgrade refused";
  // The live record's generation: after a rollback to the last-known-good
  // set, the generation rolled away from may be accepted again.
  const std::uint64_t h = current_generation(state);
  // With floor 7 and generation 7 live, 7 is a replay and 8 is accepted. After a rollback to 5 the
  // floor is still 7, so 6 is refused above while 7 passes here.
  if (h == 0 || g > h) return std::nullopt;
  if (g == h) return "hot-reload replay refused";
  return "hot-reload downgrade refused";
}

// The signature, body and generation checks come before any change of state, so a set refused by
// them leaves floor, live set and ladder as they were.
Status accept_definition_bundle(DefinitionState& state, const VerifiedDefinitions& record, HashLadder& ladder,
                                TellStore& tells, std::uint64_t now) {
  const std::uint64_t g = record.generation;
  if (!valid_public_key(record.verifyingKey)) return err("invalid ed25519 public key");
  const Digest32 body_digest = sha256(record.signedBody);
  if (!signature_verifies(body_digest, record.signature.data(), record.verifyingKey))
    return err("ed25519 signature verification failed");
  if (auto s = check_signed_body(record, now); !s.ok()) return s;
  if (auto refusal = accepted_version_refusal(state, g)) return err(std::move(*refusal));

  if (state.storeCorrupt) return err("accepted version store corrupt");
  const std::uint64_t floor = state.acceptedFloor.load();
  if (g < floor) return err("hot-reload downgrade refused");
  // An equal floor, as after a restart or a rollback, needs no new write.
  if (g > floor) {
    if (auto s = persist_floor(state, g); !s.ok()) return s;
  }

  LiveGeneration next{to_hex(body_digest), record.signedBody, g, true};
  {
    std::unique_lock live(state.liveLock);
    // Compared again under the lock, because another thread may have installed a set since the
    // earlier check.
    if (state.live) {
      if (g < state.live->generation) return err("definition downgrade refused");
      if (g == state.live->generation) return err("definition replay refused");
    }
    // Taken while liveLock is held; code that needs both locks must keep this order to avoid a
    // deadlock.
    std::unique_lock lkg(state.lastKnownGoodLock);
    // Skipped when nothing is live, so a first accept does not replace the last known good set
    // with an empty one.
    if (state.live) state.lastKnownGood = std::move(state.live);
    state.live = std::move(next);
  }

  install_contents(record, ladder, tells);
  // Published last and as a new object: a reader that sees the new generation finds its contents
  // installed, and one still holding the old pointer keeps an unchanged record.
  state.current.store(std::make_shared<const std::optional<VerifiedDefinitions>>(record));
  return {};
}

Result<std::uint64_t, DefinitionError> open_definition_envelope(std::string_view envelope, const Ed25519Key& primary,
                                                                const Ed25519Key& backup, DefinitionState& state,
                                                                HashLadder& ladder, TellStore& tells, std::uint64_t now) {
  using Fail = Err<DefinitionError>;
  // The layout is 8 bytes of magic, 8 of generation, 4 of body length, the body from offset 20,
  // then a 64-byte signature; with a body of 100 bytes the signature starts at 120. The fixed
  // offsets below depend on this check, so kEnvelopeOverhead has to cover both the header and the
  // signature.
  if (envelope.size() < kEnvelopeOverhead) return Fail{{DefinitionErrorCode::TruncatedEnvelope, {}, 0}};
  if (envelope.substr(0, 8) != kDefinitionMagic) return Fail{{DefinitionErrorCode::BadEnvelopeMagic, {}, 0}};
  const std::uint64_t header_generation = le64(envelope, 8);
  std::uint32_t body_len = 0;
  for (std::size_t i = 0; i < 4; ++i) body_len |= static_cast<std::uint32_t>(static_cast<unsigned char>(envelope[16 + i])) << (8 * i);
  // The length is widened to 64 bits before the addition, so a value near the 32-bit limit cannot
  // wrap and pass.
  if (static_cast<std::uint64_t>(body_len) + kEnvelopeOverhead > envelope.size())
    return Fail{{DefinitionErrorCode::TruncatedEnvelope, {}, 0}};
  const std::string_view body = envelope.substr(20, body_len);
  std::array<std::uint8_t, 64> sig{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(envelope.data()) + 20 + body_len, 64, sig.begin());

  auto bundle = parse_definition_bundle(body);
  if (!bundle.ok()) return Fail{{DefinitionErrorCode::Parse, std::move(bundle).error(), 0}};
  // The header lies outside the signed body, so its generation counts only if the body states the
  // same one.
  if (bundle->generation != header_generation) return Fail{{DefinitionErrorCode::VersionNotSigned, {}, 0}};
  auto key = verify_envelope_signature(body, sig, primary, backup);
  if (!key.ok()) return Fail{std::move(key).error()};

  VerifiedDefinitions record;
  record.signedBody = std::string(body);
  record.knownBad = std::move(bundle->knownBad);
  record.allow = std::move(bundle->allow);
  record.rules = std::move(bundle->rules);
  record.generation = bundle->generation;
  record.signature = sig;
  record.verifyingKey = *key;
  record.expiryUnix = bundle->expiryUnix;
  if (auto s = accept_definition_bundle(state, record, ladder, tells, now); !s.ok())
    return Fail{definition_refusal_text(s.error())};
  return record.generation;
}

// The path is remembered even when the file is missing, so the first accepted set creates it. A
// missing file means no floor yet; one that is present but unreadable or malformed marks the store
// corrupt, and accepted_version_refusal then turns down every set.
void load_accepted_floor(DefinitionState& state, const std::filesystem::path& file) {
  {
    std::unique_lock lk(state.acceptedVersionPathLock);
    state.acceptedVersionPath = file;
  }
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (!platform::kind(file, platform::Links::Followed, kind) && kind == platform::EntryKind::Missing) return;
  auto text = read_file_bounded(file, 32);
  // One digit and a newline are the least, 20 digits and a newline the most, as the largest 64-bit
  // number has 20 digits. "7\n" is read as 7, while "7" without the newline is corrupt.
  if (!text.ok() || text->size() < 2 || text->back() != '\n' || text->size() > 21) {
    state.storeCorrupt = true;
    return;
  }
  const std::string_view digits(text->data(), text->size() - 1);
  std::uint64_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      state.storeCorrupt = true;
      return;
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a final digit 5 gives
    // exactly the 64-bit maximum and passes; a 6 is rejected.
    if (v > (UINT64_MAX - d) / 10) {
      state.storeCorrupt = true;
      return;
    }
    v = v * 10 + d;
  }
  raise_floor(state, v);
}

// Repeats no signature or expiry check, so the record must already have been accepted by another
// core. It changes the current record, ladder and tells but neither the floor nor the live
// generation, and returns false for a set that is not newer.
bool share_accepted_definitions(ServiceCore& core, const VerifiedDefinitions& record) {
  if (record.generation <= current_record_generation(core.definitions)) return false;
  install_contents(record, core.ladder, core.tells);
  core.definitions.current.store(std::make_shared<const std::optional<VerifiedDefinitions>>(record));
  // Cached verdicts were reached with the old contents and could hide a newly listed digest.
  forget_cached_verdicts(core);
  return true;
}

bool share_with_av_service_core(const VerifiedDefinitions& record) {
  // The result is that of with_av_service_core; whether the record was newer there is not
  // reported.
  return with_av_service_core([&](ServiceCore& front) { (void)share_accepted_definitions(front, record); });
}

Result<std::uint64_t, DefinitionError> apply_definition_envelope_to_core(ServiceCore& core, std::string_view envelope,
                                                                         std::uint64_t now) {
  const TrustAnchors anchors = definition_trust_anchors();
  auto g = open_definition_envelope(envelope, anchors.primary, anchors.backup, core.definitions, core.ladder, core.tells, now);
  if (!g.ok()) return g;
  forget_cached_verdicts(core);
  auto accepted = core.definitions.current.load();
  // Sharing is best effort: its result is dropped, and the generation is returned as accepted
  // either way.
  if (accepted && accepted->has_value()) (void)share_with_av_service_core(**accepted);
  return g;
}

}  // namespace velk::engine

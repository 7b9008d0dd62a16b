// Reading one message's raw header block: the receiving servers'
// Authentication-Results and the From header, into findings with a score.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::mailguard {

enum class AuthResult { Missing, Pass, Fail, SoftFail, Neutral, Temperror, Permerror };

// "Missing", "Pass", "Fail", "SoftFail", "Neutral", "Temperror", "Permerror".
std::string_view auth_result_name(AuthResult r);

inline constexpr float kWeightAuthFail = 0.85f;
inline constexpr float kWeightDmarcFail = 0.9f;
inline constexpr float kWeightInconclusive = 0.55f;
inline constexpr float kWeightNeutral = 0.45f;
inline constexpr float kWeightNoResults = 0.4f;
inline constexpr float kWeightLookalike = 0.9f;

struct HeaderAssessment {
  std::vector<std::string> reasons;
  std::optional<std::string> displayName;
  std::optional<std::string> fromDomain;  // lower-case
  float score = 0.0f;                     // the largest weight of any finding
  AuthResult spf = AuthResult::Missing;
  AuthResult dkim = AuthResult::Missing;
  AuthResult dmarc = AuthResult::Missing;
  AuthResult arc = AuthResult::Missing;
  bool lookalike = false;  // a sender look-alike reason was added
};

// The values, in order, of every header named `name` (ASCII case ignored),
// continuation lines joined with one space.
std::vector<std::string> mailguard_unfold_headers(std::string_view raw, std::string_view name);

// A result word: pass, fail, softfail, neutral / none, temperror, permerror
// (ASCII case and surrounding white space ignored); anything else Missing.
AuthResult parse_auth_result(std::string_view word);

// The less favourable of two results. From least to most favourable: Fail,
// Permerror, Temperror, SoftFail, Neutral, Missing, Pass.
AuthResult least_favourable(AuthResult a, AuthResult b);

// The findings of one header block. Every Authentication-Results header
// counts: for each method the least favourable result among all of them,
// a header without the method counting as Missing, so an added header can
// only make the outcome stricter.
HeaderAssessment assess_headers(std::string_view raw);

}  // namespace velk::mailguard

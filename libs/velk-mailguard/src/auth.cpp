/*
 * Turns a raw header block into findings and a score in three stages. Headers are first unfolded
 * and picked by name; each Authentication-Results value is then split into results per method, and
 * the results of all such headers are merged towards the less favourable. Findings from the merged
 * results and from sender look-alike checks go through one helper that appends a reason and raises
 * the score, so the order of the checks is the order of the reasons. The look-alike checks read
 * the From name and domain, which must be filled in before them.
 */
#include "velk/mailguard/auth.h"

#include <array>

#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/mailguard/mailguard.h"

namespace velk::mailguard {
namespace {

// Rank from least (0) to most favourable.
int favour(AuthResult r) {
  switch (r) {
    case AuthResult::Fail: return 0;
    case AuthResult::Permerror: return 1;
    case AuthResult::Temperror: return 2;
    case AuthResult::SoftFail: return 3;
    case AuthResult::Neutral: return 4;
    // Missing ranks directly under Pass: a header without the method turns another header's Pass
    // into Missing, but never hides a Fail or a Neutral.
    case AuthResult::Missing: return 5;
    case AuthResult::Pass: return 6;
  }
  // Reached only for a value outside the enum, which then ranks with Fail.
  return 0;
}

struct MethodResults {
  AuthResult spf = AuthResult::Missing;
  AuthResult dkim = AuthResult::Missing;
  AuthResult dmarc = AuthResult::Missing;
  AuthResult arc = AuthResult::Missing;
};

std::string_view first_word(std::string_view text) {
  const auto words = split_unicode_white_space(text);
  return words.empty() ? std::string_view{} : words.front();
}

// One header's results; a method named twice keeps its less favourable value.
MethodResults header_results(std::string_view value) {
  MethodResults out;
  // Missing is both the starting value and a possible result, so it cannot tell whether a method
  // was met. Without these flags a first "spf=pass" would be compared with the initial Missing,
  // which ranks lower, and Pass could never be stored.
  bool seen[4] = {false, false, false, false};
  for (std::string_view piece : split(value, ';')) {
    const std::string lower = to_lower_ascii(trim_white_space(piece));
    static constexpr std::array<std::string_view, 4> kMethods = {"spf=", "dkim=", "dmarc=", "arc="};
    AuthResult* slots[4] = {&out.spf, &out.dkim, &out.dmarc, &out.arc};
    for (std::size_t m = 0; m < kMethods.size(); ++m) {
      if (!std::string_view(lower).starts_with(kMethods[m])) continue;
      // For the piece "spf=pass smtp.mailfrom=a.example" this takes "pass smtp.mailfrom=a.example"
      // and keeps its first word, "pass". No word after the sign gives Missing.
      const AuthResult r = parse_auth_result(first_word(std::string_view(lower).substr(kMethods[m].size())));
      *slots[m] = seen[m] ? least_favourable(*slots[m], r) : r;
      seen[m] = true;
      break;
    }
  }
  return out;
}

void add_finding(HeaderAssessment& a, float weight, std::string reason) {
  // Weights are not added up: a SoftFail at 0.55 and a Neutral at 0.45 leave two reasons and a
  // score of 0.55.
  if (weight > a.score) a.score = weight;
  a.reasons.push_back(std::move(reason));
}

std::string display_name_of(std::string_view v) {
  // A quoted part wins wherever it stands. With no closing quote the text before the angle bracket
  // is used, and without a bracket the whole value, so a bare address becomes its own display
  // name.
  const std::size_t q1 = v.find('"');
  if (q1 != std::string_view::npos) {
    const std::size_t q2 = v.find('"', q1 + 1);
    if (q2 != std::string_view::npos) return std::string(v.substr(q1 + 1, q2 - q1 - 1));
  }
  const std::size_t lt = v.find('<');
  return std::string(trim_white_space(lt == std::string_view::npos ? v : v.substr(0, lt)));
}

std::string domain_of(std::string_view v) {
  std::string_view address = v;
  if (const std::size_t lt = v.find('<'); lt != std::string_view::npos) {
    address = v.substr(lt + 1);
    if (const std::size_t next = address.find('<'); next != std::string_view::npos) address = address.substr(0, next);
    if (const std::size_t gt = address.find('>'); gt != std::string_view::npos) address = address.substr(0, gt);
  }
  const std::size_t at = address.find('@');
  // No at sign gives an empty string, so the sender's domain can be present but empty; the
  // look-alike checks treat that like an absent one.
  if (at == std::string_view::npos) return {};
  std::string_view domain = address.substr(at + 1);
  if (const std::size_t next = domain.find('@'); next != std::string_view::npos) domain = domain.substr(0, next);
  domain = trim_white_space(domain);
  while (!domain.empty() && domain.back() == '>') domain.remove_suffix(1);
  return to_lower_ascii(domain);
}

bool holds_invisible(std::string_view text) {
  static constexpr std::array<char32_t, 4> kInvisible = {0x200B, 0x200C, 0x200D, 0x00AD};
  return contains_any_code_point(text, kInvisible);
}

void lookalike_checks(HeaderAssessment& a) {
  const std::string d = a.displayName.value_or("");
  const std::string m = a.fromDomain.value_or("");
  const auto found = [&a](std::string reason) {
    add_finding(a, kWeightLookalike, std::move(reason));
    a.lookalike = true;
  };
  // Each check returns on its first match, so a message gets at most one look-alike reason and the
  // order decides which. A Cyrillic homoglyph among Latin letters is reported as a homoglyph, not
  // as mixed script.
  if (m.find("xn--") != std::string::npos) return found("punycode domain " + m);
  if (contains_any_code_point(d, kCyrillicHomoglyphs) || contains_any_code_point(m, kCyrillicHomoglyphs))
    return found("cyrillic homoglyph display/domain display=" + d + " domain=" + m);
  if (contains_any_code_point(d, kGreekHomoglyphs) || contains_any_code_point(m, kGreekHomoglyphs))
    return found("greek homoglyph display/domain display=" + d + " domain=" + m);
  if (is_mixed_script(d) || is_mixed_script(m)) return found("mixed-script confusable display=" + d + " domain=" + m);
  if (holds_invisible(d)) return found("invisible unicode in display-name " + d);
  // Without a domain there is nothing to hold a brand against, and any brand in the display name
  // would count as a mismatch.
  if (m.empty()) return;
  // Only the name needs folding, since domain_of already returns lower case. "PayPal Support" from
  // example.org is a mismatch.
  const std::string lower_d = to_lower_ascii(d);
  for (std::string_view brand : {"apple", "microsoft", "google", "paypal", "amazon", "velk"}) {
    if (lower_d.find(brand) != std::string::npos && m.find(brand) == std::string::npos)
      return found("brand mismatch display=" + d + " domain=" + m);
  }
}

}  // namespace

std::string_view auth_result_name(AuthResult r) {
  switch (r) {
    case AuthResult::Missing: return "Missing";
    case AuthResult::Pass: return "Pass";
    case AuthResult::Fail: return "Fail";
    case AuthResult::SoftFail: return "SoftFail";
    case AuthResult::Neutral: return "Neutral";
    case AuthResult::Temperror: return "Temperror";
    case AuthResult::Permerror: return "Permerror";
  }
  return "Missing";
}

AuthResult least_favourable(AuthResult a, AuthResult b) { return favour(b) < favour(a) ? b : a; }

std::vector<std::string> mailguard_unfold_headers(std::string_view raw, std::string_view name) {
  std::vector<std::string> out;
  // The header being read stays open until the next line shows whether it continues; only then is
  // its name compared and its value kept.
  std::optional<std::pair<std::string, std::string>> open;
  const auto close = [&] {
    if (open && equals_ignore_ascii_case(open->first, name)) out.push_back(std::move(open->second));
    open.reset();
  };
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\n', start);
    std::string_view line = raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? raw.size() : end + 1;
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // A continuation line with no open header is dropped, which happens at the very start and
      // after a line without a colon.
      if (open) {
        open->second += ' ';
        open->second += trim_white_space(line);
      }
      continue;
    }
    close();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    open.emplace(std::string(trim_white_space(line.substr(0, colon))),
                 std::string(trim_white_space(line.substr(colon + 1))));
  }
  // The last header has no following line to close it.
  close();
  return out;
}

AuthResult parse_auth_result(std::string_view word) {
  const std::string w = to_lower_ascii(trim_white_space(word));
  if (w == "pass") return AuthResult::Pass;
  if (w == "fail") return AuthResult::Fail;
  if (w == "softfail") return AuthResult::SoftFail;
  if (w == "neutral" || w == "none") return AuthResult::Neutral;
  if (w == "temperror") return AuthResult::Temperror;
  if (w == "permerror") return AuthResult::Permerror;
  return AuthResult::Missing;
}

HeaderAssessment assess_headers(std::string_view raw) {
  HeaderAssessment a;
  bool first = true;
  for (const std::string& value : mailguard_unfold_headers(raw, "authentication-results")) {
    const MethodResults r = header_results(value);
    // The first header is copied rather than merged, because merging with the initial Missing
    // would turn every Pass into Missing.
    if (first) {
      a.spf = r.spf;
      a.dkim = r.dkim;
      a.dmarc = r.dmarc;
      a.arc = r.arc;
      first = false;
    } else {
      a.spf = least_favourable(a.spf, r.spf);
      a.dkim = least_favourable(a.dkim, r.dkim);
      a.dmarc = least_favourable(a.dmarc, r.dmarc);
      a.arc = least_favourable(a.arc, r.arc);
    }
  }

  const std::vector<std::string> from = mailguard_unfold_headers(raw, "from");
  if (!from.empty()) {
    a.displayName = display_name_of(from.front());
    a.fromDomain = domain_of(from.front());
  }

  if (a.spf == AuthResult::Fail || a.dkim == AuthResult::Fail) add_finding(a, kWeightAuthFail, "spf/dkim fail");
  if (a.dmarc == AuthResult::Fail) add_finding(a, kWeightDmarcFail, "dmarc fail");
  // The merged arc result is stored in the assessment but adds no finding here.
  const std::pair<std::string_view, AuthResult> methods[] = {{"spf", a.spf}, {"dkim", a.dkim}, {"dmarc", a.dmarc}};
  for (const auto& [method, result] : methods) {
    if (result == AuthResult::SoftFail || result == AuthResult::Temperror || result == AuthResult::Permerror) {
      add_finding(a, kWeightInconclusive,
                  std::string(method) + " inconclusive (" + std::string(auth_result_name(result)) + ")");
    } else if (result == AuthResult::Neutral) {
      add_finding(a, kWeightNeutral, std::string(method) + " neutral");
    }
  }
  // All three must be missing. With SPF passed and DKIM absent no reason is added, and only the
  // Missing result itself records the gap.
  if (a.spf == AuthResult::Missing && a.dkim == AuthResult::Missing && a.dmarc == AuthResult::Missing)
    add_finding(a, kWeightNoResults, "auth-results missing");
  lookalike_checks(a);
  return a;
}

}  // namespace velk::mailguard

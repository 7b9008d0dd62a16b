/*
 * Joins security signals that point at the same file into one object each and prepares the result
 * for scoring. correlate_signals turns the file channels into entries, links matching pairs with a
 * union-find array, and build_result makes one object of each group, marking channels without an
 * entry as absent or unknown. Host signals are carried beside the objects and never joined.
 * score_correlation_report works on a finished report and gets each object's score from
 * correlation_channel_report. Entries hold views into the input, so it must stay alive and
 * unchanged during the call.
 */
#include "quarantine/threat_correlation/correlate.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <utility>

#include "support/clock.h"

namespace velk::correlation {

const std::string_view kCorrelationMethodology =
    "Path-keyed join of supplied Threat Detection signals (YARA, Defender Get-MpThreatDetection resources, "
    "persistence path/program, per-file signature notes). Aggregate Gatekeeper / XProtect / Defender status appear "
    "in hostContext only \u2014 they are not file-keyed today. Absent = channel supplied with no match; Unknown = "
    "channel not supplied. No scoring.";

const std::string_view kScoringMethodology =
    "Phase 5 \u2014 transparent weighted cleanliness over Phase-4 path-keyed signals. Unknown excluded from "
    "denominator; all-Unknown \u2192 score None / not_assessed. remediationEligible is true only for Partial or Full "
    "evidence \u2014 Phase 6 must gate on this field, not on verdict alone.";

namespace {

constexpr std::string_view kAbsentDetail = "Channel was checked; no matching signal for this object.";
constexpr std::string_view kUnknownDetail = "Not checked for this correlation input \u2014 no assumption of clean.";
constexpr std::string_view kSingleNote = "Single-channel or host-only context; no multi-signal link yet.";
constexpr std::string_view kMultiNoteTail = " path-keyed signals present for this object (no combined score \u2014 Phase 5).";
constexpr std::string_view kHostNoteTail =
    " host_context signal(s) carried for UI context only \u2014 not included in correlation cleanliness scores "
    "(Security Centre posture remains the host aggregate).";

// One joinable signal: its channel, its keys (path, then program) and the
// line it contributes.
struct Entry {
  SignalKind kind;
  std::array<std::string_view, 2> keys;
  // How many of the keys are in use, 1 or 2; a key past this count is not looked at.
  std::size_t key_count;
  ContributingSignal line;
};

// A detail supplied with the signal wins. Otherwise the text is built from its parts, for example
// "Persistence via Updater (/a/b) risk=high".
std::string persistence_detail(const PersistenceSignal& p) {
  if (!p.detail.empty()) return p.detail;
  std::string out = "Persistence via " + p.label + " (" + p.path + ")";
  if (p.risk) out += " risk=" + *p.risk;
  return out;
}

void add_path_entries(std::vector<Entry>& entries, const std::optional<std::vector<PathSignal>>& channel,
                      SignalKind kind) {
  // An unset channel adds nothing, just like an empty list. The difference is kept in `supplied`
  // and decides between Unknown and Absent later.
  if (!channel) return;
  for (const PathSignal& s : *channel) {
    // Without a path there is nothing to join on, so the signal is dropped; its channel still
    // counts as supplied.
    if (s.path.empty()) continue;
    entries.push_back(Entry{kind, {s.path, {}}, 1, ContributingSignal{kind, Presence::Present, s.detail, s.sourceId}});
  }
}

void add_persistence_entries(std::vector<Entry>& entries, const std::optional<std::vector<PersistenceSignal>>& channel) {
  if (!channel) return;
  for (const PersistenceSignal& p : *channel) {
    const bool has_program = p.program && !p.program->empty();
    if (p.path.empty() && !has_program) continue;
    // The path may be empty here if a program is given. The empty key stays in first place, never
    // matches, and is skipped when related paths are collected.
    Entry e{SignalKind::Persistence, {p.path, {}}, 1,
            ContributingSignal{SignalKind::Persistence, Presence::Present, persistence_detail(p), p.label}};
    if (has_program) e.keys[e.key_count++] = *p.program;
    entries.push_back(std::move(e));
  }
}

// One matching pair of keys is enough, so a persistence item can join through its path or through
// the program it starts.
bool entries_match(const Entry& a, const Entry& b) {
  for (std::size_t i = 0; i < a.key_count; ++i)
    for (std::size_t j = 0; j < b.key_count; ++j)
      if (join_keys_match(a.keys[i], b.keys[j])) return true;
  return false;
}

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t x) {
  while (parent[x] != x) {
    // Points each visited entry at its grandparent, which shortens the chain for later lookups
    // without changing the root.
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

CorrelationResult build_result(const std::vector<Entry>& entries, const std::vector<std::size_t>& members,
                               const std::array<bool, 4>& supplied) {
  CorrelationResult r;
  for (std::size_t m : members) {
    const Entry& e = entries[m];
    for (std::size_t k = 0; k < e.key_count; ++k) {
      const std::string_view key = e.keys[k];
      if (key.empty()) continue;
      if (std::find(r.relatedPaths.begin(), r.relatedPaths.end(), key) == r.relatedPaths.end())
        r.relatedPaths.emplace_back(key);
    }
  }
  // Sorting makes the smallest path the object key, whatever order the signals came in.
  std::stable_sort(r.relatedPaths.begin(), r.relatedPaths.end());
  r.objectKey = r.relatedPaths.empty() ? std::string("(empty)") : r.relatedPaths.front();

  std::array<bool, 4> has{};
  for (std::size_t m : members) {
    r.signals.push_back(entries[m].line);
    // The kind serves as an index, so the four file channels must have the values 0 to 3, in the
    // same order as `supplied` is filled in correlate_signals.
    has[static_cast<std::size_t>(entries[m].kind)] = true;
  }
  constexpr std::array<SignalKind, 4> kFileChannels = {SignalKind::Yara, SignalKind::DefenderDetection,
                                                       SignalKind::Persistence, SignalKind::Signature};
  for (SignalKind kind : kFileChannels) {
    const auto i = static_cast<std::size_t>(kind);
    if (has[i]) continue;
    if (supplied[i]) {
      r.signals.push_back(ContributingSignal{kind, Presence::Absent, std::string(kAbsentDetail), std::nullopt});
    } else {
      r.signals.push_back(ContributingSignal{kind, Presence::Unknown, std::string(kUnknownDetail), std::nullopt});
    }
  }
  // Counts signals and not channels: two YARA matches on one path already give a note that starts
  // with 2.
  const std::size_t present = members.size();
  r.note = present > 1 ? std::to_string(present) + std::string(kMultiNoteTail) : std::string(kSingleNote);
  return r;
}

}  // namespace

bool join_keys_match(std::string_view a, std::string_view b) {
  // An empty text is contained in every string, so without this check one blank key would join
  // everything.
  if (a.empty() || b.empty()) return false;
  // Looks for the shorter text inside the longer one, so argument order does not matter: "/opt/x
  // --run" matches "/opt/x". Case counts.
  if (a.size() >= b.size()) return a.find(b) != std::string_view::npos;
  return b.find(a) != std::string_view::npos;
}

CorrelationReport correlate_signals(const CorrelationInput& input) {
  std::vector<Entry> entries;
  add_path_entries(entries, input.yara, SignalKind::Yara);
  add_path_entries(entries, input.defenderDetections, SignalKind::DefenderDetection);
  add_persistence_entries(entries, input.persistence);
  add_path_entries(entries, input.signatures, SignalKind::Signature);

  std::vector<std::size_t> parent(entries.size());
  // Each entry starts as its own root, that is, as a group of one.
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  for (std::size_t g = 0; g < entries.size(); ++g) {
    for (std::size_t i = g + 1; i < entries.size(); ++i) {
      if (!entries_match(entries[g], entries[i])) continue;
      const std::size_t rg = find_root(parent, g);
      const std::size_t ri = find_root(parent, i);
      // Joining roots makes the link transitive: if 0 matches 1 and 1 matches 2, all three form
      // one object even when 0 and 2 share no key.
      if (rg != ri) parent[ri] = rg;
    }
  }

  // Groups in order of their first member; members ascending.
  std::map<std::size_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < entries.size(); ++i) groups[find_root(parent, i)].push_back(i);

  // has_value() is also true for an empty list, which means the channel was checked and found
  // nothing.
  const std::array<bool, 4> supplied = {input.yara.has_value(), input.defenderDetections.has_value(),
                                        input.persistence.has_value(), input.signatures.has_value()};
  CorrelationReport report;
  for (const auto& [root, members] : groups) report.objects.push_back(build_result(entries, members, supplied));
  std::stable_sort(report.objects.begin(), report.objects.end(),
                   [](const CorrelationResult& a, const CorrelationResult& b) { return a.objectKey < b.objectKey; });
  for (const HostSignal& h : input.hostContext)
    report.hostContext.push_back(ContributingSignal{h.kind, Presence::Present, h.detail, h.sourceId});
  report.correlatedAt = now_rfc3339_exact();
  report.methodology = std::string(kCorrelationMethodology);
  return report;
}

ScoredCorrelationReport score_correlation_report(const CorrelationReport& report) {
  ScoredCorrelationReport out;
  out.objects.reserve(report.objects.size());
  for (const CorrelationResult& r : report.objects) out.objects.push_back(correlation_channel_report(r));
  // Host signals enter the scored report only as this count in the note, for example "2
  // host_context signal(s)...".
  out.hostContextNote = std::to_string(report.hostContext.size()) + std::string(kHostNoteTail);
  out.scoredAt = now_rfc3339_exact();
  out.methodology = std::string(kScoringMethodology);
  return out;
}

}  // namespace velk::correlation

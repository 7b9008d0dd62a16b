// The token-sequence model check: the words of what a process did just
// before an event, and whether the model expected the event's action after
// them. Answers are cached; each process may cause only a few model
// requests per minute of event time.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velk/mosk/decision.h"
#include "velk/mosk/sentence.h"
#include "velk/mosk/tokenizer.h"

namespace velk::mosk {

struct MoskRuntime;

// Fewer context words than this are never sent to the model.
inline constexpr std::size_t kMinContextWords = 8;
// A request older than this many milliseconds leaves a process's history.
inline constexpr std::uint64_t kModelRateWindowMs = 59'999;

struct TsmCounters {
  std::uint64_t model_calls = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t rate_limited = 0;
  std::uint64_t model_errors = 0;
};

// The check's memory: the prediction cache (first in, first out) and each
// process's request times, oldest first.
struct TsmState {
  std::unordered_map<std::string, std::vector<std::string>> predictions;
  std::deque<std::string> order;
  std::unordered_map<std::uint32_t, std::deque<std::uint64_t>> history;
  TsmCounters counters;
};

// The words of the process's sentence: per edge the subject, the action and
// the object, then the edge's modifiers; runs of equal groups merged with a
// repeat word; the last `context_words` (config) kept. Empty when the pid is
// 0, no back-end is configured, or the pid has no sentence.
std::vector<std::string> build_context_words(const MoskRuntime& runtime, std::uint32_t pid);

// The same words from an explicit sentence, keeping the last `limit`.
std::vector<std::string> sentence_context_words(const ProcessSentence& sentence, std::size_t limit);

// The vocabulary names in a model reply: split at white space, "," and ";",
// trimmed of anything but ASCII letters, digits, "<", ">" and "_" at both
// ends, upper-cased, kept when the vocabulary names it (specials included).
std::vector<std::string> reply_predictions(std::string_view reply, const TokenVocabulary& vocabulary);

// The verdict for the actor's action word after `context` (see the source
// for the steps). `gate_open` is the anomaly gate.
TsmVerdict tsm_check(MoskRuntime& runtime, std::uint32_t actor, const std::vector<std::string>& context,
                     std::string_view action_word, bool gate_open, std::uint64_t now);

}  // namespace velk::mosk

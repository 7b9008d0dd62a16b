/*
 * Asks a language model which actions could follow a process's recent behaviour and compares the
 * answer with the action that was seen. The process's graph neighbourhood is flattened into words,
 * the model's free-text reply is reduced to known vocabulary words, and the action is looked up
 * among them. Replies are cached by model and context, and calls are rate limited per actor; both
 * live in the runtime's shared state, which tsm_check changes.
 */
#include "velk/mosk/tsm.h"

#include <algorithm>
#include <limits>

#include "velk/base/text.h"
#include "velk/mosk/runtime.h"

namespace velk::mosk {
namespace {

// Words of one edge, with the number of times that edge's wording occurred in a row.
struct WordGroup {
  std::vector<std::string> words;
  std::uint32_t count = 1;
};

// Counts are rounded up to a bucket so that similar bursts give the same context: 3 gives
// REPEAT_4, and 9 to 32 give REPEAT_32.
std::string_view repeat_word(std::uint32_t count) {
  if (count <= 2) return "REPEAT_2";
  if (count <= 4) return "REPEAT_4";
  if (count <= 8) return "REPEAT_8";
  if (count <= 32) return "REPEAT_32";
  return "REPEAT_MANY";
}

bool kept_in_prediction(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '<' || c == '>' ||
         c == '_';
}

}  // namespace

std::vector<std::string> sentence_context_words(const ProcessSentence& sentence, std::size_t limit) {
  std::vector<WordGroup> groups;
  for (const SubgraphEdge& edge : sentence.edges) {
    if (edge.source >= sentence.nodes.size() || edge.target >= sentence.nodes.size()) continue;
    WordGroup g;
    g.words.emplace_back(entity_token_name(sentence.nodes[edge.source]));
    g.words.emplace_back(action_token_name(static_cast<ActionToken>(edge.action)));
    g.words.emplace_back(entity_token_name(sentence.nodes[edge.target]));
    for (const ModifierToken m : sentence_edge_modifiers(sentence, edge)) g.words.emplace_back(modifier_token_name(m));
    // Merges neighbours only: A A B A becomes three groups, so the order of events survives.
    // Modifiers are part of the comparison.
    if (!groups.empty() && groups.back().words == g.words) {
      if (groups.back().count < std::numeric_limits<std::uint32_t>::max()) groups.back().count += 1;
    } else {
      groups.push_back(std::move(g));
    }
  }
  std::vector<std::string> words;
  for (WordGroup& g : groups) {
    for (std::string& w : g.words) words.push_back(std::move(w));
    if (g.count >= 2) words.emplace_back(repeat_word(g.count));
  }
  // Drops from the front, so the end of the sentence is kept. The cut counts words and not groups,
  // so the first remaining group may be partial.
  if (words.size() > limit) words.erase(words.begin(), words.end() - static_cast<std::ptrdiff_t>(limit));
  return words;
}

std::vector<std::string> build_context_words(const MoskRuntime& runtime, std::uint32_t pid) {
  // An empty context stands for nothing to ask; tsm_check turns down contexts shorter than
  // kMinContextWords.
  if (pid == 0 || !runtime.model_backend) return {};
  const auto sentence = process_sentence(runtime.graph, pid, runtime.config.sentence_depth);
  if (!sentence) return {};
  return sentence_context_words(*sentence, runtime.config.context_words);
}

std::vector<std::string> reply_predictions(std::string_view reply, const TokenVocabulary& vocabulary) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    std::string_view word(piece);
    while (!word.empty() && !kept_in_prediction(word.front())) word.remove_prefix(1);
    while (!word.empty() && !kept_in_prediction(word.back())) word.remove_suffix(1);
    // The view points into the piece, so it must be copied before the piece is cleared.
    std::string upper(word);
    piece.clear();
    if (upper.empty()) return;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // Words outside the vocabulary are dropped, which filters out chatter in the reply. Quotes and
    // brackets at the ends are already gone, so "rename", with its quotes is looked up as RENAME.
    if (vocabulary.id_of(upper)) out.push_back(std::move(upper));
  };
  std::size_t i = 0;
  while (i < reply.size()) {
    const std::size_t start = i;
    char32_t c = 0;
    // An ill-formed byte is no separator: it stays in the piece.
    if (next_utf8(reply, i, c) && (c == U',' || c == U';' || is_unicode_white_space(c))) {
      flush();
    } else {
      piece.append(reply.substr(start, i - start));
    }
  }
  flush();
  return out;
}

TsmVerdict tsm_check(MoskRuntime& runtime, std::uint32_t actor, const std::vector<std::string>& context,
                     std::string_view action_word, bool gate_open, std::uint64_t now) {
  ModelBackend* backend = runtime.model_backend.get();
  if (!gate_open || action_word.empty() || backend == nullptr || actor == 0 || context.size() < kMinContextWords) {
    return TsmVerdict::NotEvaluated;
  }
  TsmState& tsm = runtime.tsm;
  // The model id is part of the key, so another model does not reuse these answers. The actor is
  // not, so processes with the same context share one entry.
  std::string key = backend->model_id() + "|";
  for (std::size_t i = 0; i < context.size(); ++i) {
    if (i != 0) key.push_back(' ');
    key += context[i];
  }
  std::vector<std::string> predictions;
  if (const auto hit = tsm.predictions.find(key); hit != tsm.predictions.end()) {
    tsm.counters.cache_hits += 1;
    predictions = hit->second;
  } else {
    std::deque<std::uint64_t>& history = tsm.history[actor];
    // A clock that steps back gives an age of 0 instead of wrapping round. A call exactly
    // kModelRateWindowMs old still counts.
    while (!history.empty() && (now > history.front() ? now - history.front() : 0) > kModelRateWindowMs) {
      history.pop_front();
    }
    if (history.size() >= runtime.config.model_calls_per_minute) {
      tsm.counters.rate_limited += 1;
      return TsmVerdict::Unavailable;
    }
    // Recorded before the call, so failed calls use up the allowance as well. Cache hits do not
    // reach this point and cost nothing.
    history.push_back(now);
    tsm.counters.model_calls += 1;
    runtime.model.model_calls += 1;
    auto reply = backend->model_generate(context);
    if (!reply) {
      tsm.counters.model_errors += 1;
      return TsmVerdict::Unavailable;
    }
    predictions = reply_predictions(*reply, runtime.model.vocabulary);
    // Eviction is first in, first out, and a hit does not renew an entry. The queue and the map
    // change together, and a key is queued only on a miss, so it stands in the queue once.
    if (tsm.predictions.size() >= runtime.config.prediction_cache_capacity && !tsm.order.empty()) {
      tsm.predictions.erase(tsm.order.front());
      tsm.order.pop_front();
    }
    tsm.order.push_back(key);
    tsm.predictions[key] = predictions;
  }
  // A reply without any vocabulary word leaves the list empty, and the verdict is then Violation.
  return std::find(predictions.begin(), predictions.end(), action_word) != predictions.end() ? TsmVerdict::Consistent
                                                                                            : TsmVerdict::Violation;
}

}  // namespace velk::mosk

/*
 * Tests tsm_check, which has a model predict the next action of a process and compares that with
 * the action seen, and sentence_context_words, which draws the context words from a process graph.
 * When its conditions are not met, tsm_check gives NotEvaluated without a model call. Otherwise a
 * cached prediction is used before the process's request budget is touched, and the model is asked
 * last. Cache, request history and counters live in the runtime, so calls within one test build on
 * each other and their order and times matter.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "velk/mosk/event_tokens.h"
#include "velk/mosk/runtime.h"
#include "velk/mosk/tsm.h"

namespace velk::mosk {
namespace {

// Gives a fixed reply and records each request, so asked.size() tells how often the model was
// really reached; a cache hit leaves it unchanged.
class CountingModel final : public ModelBackend {
 public:
  // The id is the part of the prediction cache key before the bar, as in "tiny|Z00 Z01 ...".
  std::string model_id() const override { return "tiny"; }
  bool model_list() override { return true; }
  ModelResult<std::string> model_generate(std::span<const std::string> tokens) override {
    // The strings are copied because a span does not own them and they may be gone after the call.
    asked.emplace_back(tokens.begin(), tokens.end());
    return reply;
  }
  std::string reply = "WRITE_FILE";
  std::vector<std::vector<std::string>> asked;
};

struct Fixture {
  Fixture() {
    rt.model.vocabulary = build_token_vocabulary();
    // model already has its value here, since member initialisers run before the constructor body.
    // The fixture keeps its own pointer, so asked can still be read after a test resets the
    // runtime's backend.
    rt.model_backend = model;
  }
  // The tag goes in front of each index: words(2, "A0") gives A00 and A01. A new tag thus makes a
  // new context, which no cached prediction fits.
  std::vector<std::string> words(std::size_t n, const std::string& tag = "W") {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(tag + std::to_string(i));
    return out;
  }
  MoskRuntime rt;
  std::shared_ptr<CountingModel> model = std::make_shared<CountingModel>();
};

TEST(Tsm, TheCheckRunsOnlyWithEnoughContextAnOpenGateAndAnAction) {
  struct Case {
    const char* name;
    std::size_t words;
    bool gate;
    const char* action;
    std::uint32_t actor;
    bool with_model;
    TsmVerdict expected;
    std::size_t calls;
  };
  // The model replies WRITE_FILE throughout, so RENAME in the last row is not among the
  // predictions and becomes a violation.
  const Case cases[] = {
      {"seven words", 7, true, "WRITE_FILE", 5, true, TsmVerdict::NotEvaluated, 0},
      {"eight words", 8, true, "WRITE_FILE", 5, true, TsmVerdict::Consistent, 1},
      {"gate closed", 8, false, "WRITE_FILE", 5, true, TsmVerdict::NotEvaluated, 0},
      {"no action word", 8, true, "", 5, true, TsmVerdict::NotEvaluated, 0},
      {"actor 0", 8, true, "WRITE_FILE", 0, true, TsmVerdict::NotEvaluated, 0},
      {"no model", 8, true, "WRITE_FILE", 5, false, TsmVerdict::NotEvaluated, 0},
      {"unexpected action", 8, true, "RENAME", 5, true, TsmVerdict::Violation, 1},
  };
  for (const Case& c : cases) {
    // A new fixture for each row: the rows share the same eight words, and a prediction cached by
    // an earlier row would make the call count 0 instead of 1.
    Fixture f;
    if (!c.with_model) f.rt.model_backend.reset();
    EXPECT_EQ(tsm_check(f.rt, c.actor, f.words(c.words), c.action, c.gate, 1000), c.expected) << c.name;
    EXPECT_EQ(f.model->asked.size(), c.calls) << c.name;
  }
}

TEST(Tsm, RepliesKeepVocabularyWordsSpecialsIncluded) {
  const TokenVocabulary v = build_token_vocabulary();
  // Splitting at punctuation must leave the angle brackets alone, or <EOS> would not be found;
  // lower-case words are matched in upper case.
  EXPECT_EQ(reply_predictions("WRITE_FILE, rename; <EOS>", v), (std::vector<std::string>{"WRITE_FILE", "RENAME", "<EOS>"}));
  // Order and repeats are kept: write_file appears twice in the result.
  EXPECT_EQ(reply_predictions("  \"start\"\n(exit) write_file write_file ", v),
            (std::vector<std::string>{"START", "EXIT", "WRITE_FILE", "WRITE_FILE"}));
  EXPECT_TRUE(reply_predictions("nothing here at all", v).empty());
  EXPECT_TRUE(reply_predictions("", v).empty());
  // A reply with no vocabulary word predicts nothing: a violation.
  Fixture f;
  f.model->reply = "I think the next step is unclear";
  EXPECT_EQ(tsm_check(f.rt, 5, f.words(8), "WRITE_FILE", true, 0), TsmVerdict::Violation);
}

TEST(Tsm, SixRequestsAMinutePerProcessAndFailuresAreNotCached) {
  Fixture f;
  // Each round needs its own context, because a repeated one would come from the cache and use no
  // budget.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(tsm_check(f.rt, 5, f.words(8, "A" + std::to_string(i)), "WRITE_FILE", true, 1000 + i), TsmVerdict::Consistent);
  }
  // The seventh request within the minute is refused. The refusal must not be cached, since the
  // same words have to reach the model at 61,000.
  EXPECT_EQ(tsm_check(f.rt, 5, f.words(8, "B"), "WRITE_FILE", true, 1010), TsmVerdict::Unavailable);
  EXPECT_EQ(f.rt.tsm.counters.rate_limited, 1u);
  // Exactly 60,000 ms after the first, that one has left the window.
  EXPECT_EQ(tsm_check(f.rt, 5, f.words(8, "B"), "WRITE_FILE", true, 61'000), TsmVerdict::Consistent);
  // Another process has its own budget.
  EXPECT_EQ(tsm_check(f.rt, 6, f.words(8, "C"), "WRITE_FILE", true, 1010), TsmVerdict::Consistent);
  // Six first requests, one after the window moved and one for process 6; the refused request is
  // not counted.
  EXPECT_EQ(f.rt.tsm.counters.model_calls, 8u);

  class Failing final : public ModelBackend {
   public:
    std::string model_id() const override { return "down"; }
    bool model_list() override { return false; }
    ModelResult<std::string> model_generate(std::span<const std::string>) override {
      ++calls;
      return Err{ModelError{.kind = ModelError::Kind::Unreachable, .message = "refused"}};
    }
    int calls = 0;
  };
  auto failing = std::make_shared<Failing>();
  f.rt.model_backend = failing;
  // Process 7 has made no request yet, so Unavailable comes from the backend's error and not from
  // the rate limit.
  EXPECT_EQ(tsm_check(f.rt, 7, f.words(8), "WRITE_FILE", true, 0), TsmVerdict::Unavailable);
  // The same context 1 ms later must reach the backend again, which it would not if the error had
  // been cached.
  EXPECT_EQ(tsm_check(f.rt, 7, f.words(8), "WRITE_FILE", true, 1), TsmVerdict::Unavailable);
  EXPECT_EQ(failing->calls, 2);
  EXPECT_EQ(f.rt.tsm.counters.model_errors, 2u);
}

TEST(Tsm, OneContextReachesTheModelOnceAcrossProcessesAndTheCacheIsFirstInFirstOut) {
  Fixture f;
  f.rt.config.prediction_cache_capacity = 2;
  // Six contexts use up process 5's budget exactly. With room for two predictions, only those for
  // Z4 and Z5 are left.
  for (int i = 0; i < 6; ++i) (void)tsm_check(f.rt, 5, f.words(8, "Z" + std::to_string(i)), "WRITE_FILE", true, i);
  // Process 6 asks the same context as process 5's last: a hit, not a use
  // of process 6's budget.
  EXPECT_EQ(tsm_check(f.rt, 6, f.words(8, "Z5"), "WRITE_FILE", true, 10), TsmVerdict::Consistent);
  EXPECT_EQ(f.rt.tsm.counters.cache_hits, 1u);
  // Not even an empty entry is made: a hit returns before the history of process 6 is touched.
  EXPECT_EQ(f.rt.tsm.history.count(6), 0u);
  EXPECT_EQ(f.rt.tsm.predictions.size(), 2u);
  EXPECT_EQ(f.rt.tsm.predictions.count("tiny|Z00 Z01 Z02 Z03 Z04 Z05 Z06 Z07"), 0u);  // evicted first
  EXPECT_EQ(f.model->asked.size(), 6u);
}

TEST(Tsm, ContextWordsMergeRepeatsAndKeepTheLastTwelve) {
  ProcessGraph g;
  behavior::BehaviorEvent e;
  e.kind = behavior::EventKind::FileWrite;
  e.pid = 42;
  e.image = "C:\\Users\\u\\Downloads\\tool.exe";
  e.path = "C:\\Users\\u\\Documents\\a.docx";
  for (int i = 0; i < 40; ++i) add_tokens_to_graph(g, tokenize_event(g, e).tokens, static_cast<std::uint64_t>(i));
  const auto s = process_sentence(g, 42, 2);
  ASSERT_TRUE(s);
  // Forty equal writes shrink to one source, action and target with a single repeat word, instead
  // of 120 words.
  EXPECT_EQ(sentence_context_words(*s, 12),
            (std::vector<std::string>{"UNVERIFIED_BINARY", "WRITE_FILE", "DOCUMENT_FILE", "REPEAT_MANY"}));
  struct Case {
    int repeats;
    const char* word;
  };
  // Counts are rounded up to the next of 2, 4, 8 and 32, and anything above 32 is REPEAT_MANY. The
  // cases lie on both sides of each limit: 4 gives REPEAT_4, 5 gives REPEAT_8.
  for (const Case c : {Case{2, "REPEAT_2"}, Case{3, "REPEAT_4"}, Case{4, "REPEAT_4"}, Case{5, "REPEAT_8"},
                       Case{8, "REPEAT_8"}, Case{9, "REPEAT_32"}, Case{32, "REPEAT_32"}, Case{33, "REPEAT_MANY"}}) {
    ProcessGraph h;
    for (int i = 0; i < c.repeats; ++i) add_tokens_to_graph(h, tokenize_event(h, e).tokens, 0);
    const auto words = sentence_context_words(*process_sentence(h, 42, 2), 12);
    // Has to stop the test on a mismatch, as words[3] below would read past the end of a shorter
    // list.
    ASSERT_EQ(words.size(), 4u) << c.repeats;
    EXPECT_EQ(words[3], c.word) << c.repeats;
  }
  // Distinct edges: only the last twelve words.
  ProcessGraph k;
  // Each extension gives another file class, so nothing merges: five edges of three words make 15,
  // and the first three are dropped. All stamps are 0, yet the edge added last still comes last.
  for (const char* path : {"C:\\a.docx", "C:\\b.xlsx", "C:\\c.pdf", "C:\\d.zip", "C:\\e.jpg"}) {
    e.path = path;
    add_tokens_to_graph(k, tokenize_event(k, e).tokens, 0);
  }
  const auto last = sentence_context_words(*process_sentence(k, 42, 2), 12);
  EXPECT_EQ(last.size(), 12u);
  EXPECT_EQ(last.back(), "IMAGE_FILE");
}

}  // namespace
}  // namespace velk::mosk

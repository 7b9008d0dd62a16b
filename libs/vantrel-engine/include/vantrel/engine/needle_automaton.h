// One case-folded multi-pattern automaton (Aho-Corasick) over every needle of
// a tell list: a buffer is read once whatever the number of needles.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::engine {

class NeedleAutomaton {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // `needles` must be non-empty; ASCII letters are matched without case.
  explicit NeedleAutomaton(const std::vector<std::string>& needles);

  std::size_t needle_count() const { return needle_count_; }
  std::size_t state_count() const { return byte_.size(); }
  bool dense() const { return !delta_.empty(); }

  // Matching state over one buffer, fed in order in one or more pieces.
  class Match {
   public:
    explicit Match(const NeedleAutomaton& a) : a_(&a), seen_(a.needle_count_, 0) {}
    void reset();
    // Feeds the next bytes; needles found while `flagged` is true are also
    // recorded as flagged hits.
    void feed(std::span<const std::uint8_t> bytes, bool flagged = false);
    bool seen(std::uint32_t needle) const { return needle < seen_.size() && (seen_[needle] & 1) != 0; }
    bool seen_flagged(std::uint32_t needle) const { return needle < seen_.size() && (seen_[needle] & 2) != 0; }

   private:
    void mark(std::uint32_t state, bool flagged);
    void feed_dense(std::span<const std::uint8_t> bytes, bool flagged);
    const NeedleAutomaton* a_;
    // The trie state, or in the dense form the row offset of the state.
    std::uint32_t state_ = 0;
    std::vector<std::uint8_t> seen_;
    std::vector<std::uint32_t> touched_;
  };

 private:
  std::uint32_t child(std::uint32_t s, std::uint8_t c) const;

  std::size_t needle_count_ = 0;
  std::size_t max_len_ = 0;
  std::uint8_t fold_[256]{};
  // Trie, children as sorted sibling lists.
  std::vector<std::uint8_t> byte_;
  std::vector<std::uint32_t> first_child_, next_sibling_, fail_, out_, dict_;
  // Further needles with the same folded text as a primary one.
  std::vector<std::uint32_t> aliases_;
  std::uint32_t root_next_[256]{};
  // Full transition table over byte classes when it fits. Its entries are
  // row offsets (row × classes); rows from `out_from_` on are those of states
  // with output, and `dense_state_` gives the trie state of each row.
  std::uint8_t class_[256]{};
  std::uint32_t classes_ = 0;
  std::vector<std::uint32_t> delta_;
  std::uint32_t out_from_ = 0;
  std::vector<std::uint32_t> dense_state_;
};

}  // namespace velk::engine

#include "vantrel/engine/needle_automaton.h"

#include <algorithm>
#include <numeric>

#include "velk/base/strings.h"

namespace velk::engine {

namespace {
// Largest dense table, in entries (4 bytes each).
constexpr std::size_t kDenseLimit = std::size_t{1} << 23;
}  // namespace

NeedleAutomaton::NeedleAutomaton(const std::vector<std::string>& needles) : needle_count_(needles.size()) {
  for (const auto& n : needles) max_len_ = std::max(max_len_, n.size());
  for (int c = 0; c < 256; ++c) fold_[c] = static_cast<std::uint8_t>(velk::ascii_lower(static_cast<char>(c)));
  std::vector<std::string> folded(needles.size());
  for (std::size_t i = 0; i < needles.size(); ++i) {
    folded[i].resize(needles[i].size());
    for (std::size_t k = 0; k < needles[i].size(); ++k)
      folded[i][k] = static_cast<char>(fold_[static_cast<std::uint8_t>(needles[i][k])]);
  }
  std::vector<std::uint32_t> order(needles.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return folded[a] < folded[b]; });

  auto new_node = [&](std::uint8_t b) {
    byte_.push_back(b);
    first_child_.push_back(kNone);
    next_sibling_.push_back(kNone);
    fail_.push_back(0);
    out_.push_back(kNone);
    dict_.push_back(kNone);
    return static_cast<std::uint32_t>(byte_.size() - 1);
  };
  new_node(0);  // root
  // Sorted insertion: the path of the previous needle is kept; a new needle
  // shares its common prefix and appends children in ascending byte order.
  std::vector<std::uint32_t> path{0};
  const std::string* prev = nullptr;
  for (const std::uint32_t id : order) {
    const std::string& s = folded[id];
    if (s.empty()) continue;
    std::size_t lcp = 0;
    if (prev != nullptr) {
      while (lcp < prev->size() && lcp < s.size() && (*prev)[lcp] == s[lcp]) ++lcp;
    }
    path.resize(lcp + 1);
    for (std::size_t d = lcp; d < s.size(); ++d) {
      const std::uint32_t parent = path[d];
      const std::uint32_t n = new_node(static_cast<std::uint8_t>(s[d]));
      if (first_child_[parent] == kNone) {
        first_child_[parent] = n;
      } else {
        std::uint32_t last = first_child_[parent];
        while (next_sibling_[last] != kNone) last = next_sibling_[last];
        next_sibling_[last] = n;
      }
      path.push_back(n);
    }
    if (out_[path[s.size()]] == kNone) out_[path[s.size()]] = id;
    prev = &s;
  }
  // Duplicate needles share one terminal; remember the aliases.
  std::vector<std::uint32_t> alias(needles.size(), kNone);
  {
    const std::string* last = nullptr;
    std::uint32_t last_id = kNone;
    for (const std::uint32_t id : order) {
      if (folded[id].empty()) continue;
      if (last != nullptr && *last == folded[id]) {
        alias[id] = last_id;
      } else {
        last = &folded[id];
        last_id = id;
      }
    }
  }
  // Alias chains: each primary needle's node lists the duplicates too, by
  // linking them through a side table walked at mark time.
  aliases_.assign(needles.size(), kNone);
  for (std::uint32_t id = 0; id < alias.size(); ++id) {
    if (alias[id] == kNone) continue;
    aliases_[id] = aliases_[alias[id]];
    aliases_[alias[id]] = id;
  }

  for (int c = 0; c < 256; ++c) root_next_[c] = 0;
  for (std::uint32_t ch = first_child_[0]; ch != kNone; ch = next_sibling_[ch]) root_next_[byte_[ch]] = ch;

  // Breadth-first: failure and dictionary links.
  std::vector<std::uint32_t> bfs;
  bfs.reserve(byte_.size());
  for (std::uint32_t ch = first_child_[0]; ch != kNone; ch = next_sibling_[ch]) {
    fail_[ch] = 0;
    bfs.push_back(ch);
  }
  for (std::size_t qi = 0; qi < bfs.size(); ++qi) {
    const std::uint32_t u = bfs[qi];
    for (std::uint32_t v = first_child_[u]; v != kNone; v = next_sibling_[v]) {
      std::uint32_t f = fail_[u];
      std::uint32_t target = 0;
      for (;;) {
        const std::uint32_t c = child(f, byte_[v]);
        if (c != kNone) {
          target = c;
          break;
        }
        if (f == 0) break;
        f = fail_[f];
      }
      fail_[v] = target;
      dict_[v] = out_[target] != kNone ? target : dict_[target];
      bfs.push_back(v);
    }
  }

  // Dense table over byte classes when it is small enough.
  std::uint32_t next_class = 1;
  for (std::size_t n = 1; n < byte_.size(); ++n) {
    const std::uint8_t b = byte_[n];
    if (class_[b] == 0) class_[b] = static_cast<std::uint8_t>(next_class++);
  }
  for (int c = 'A'; c <= 'Z'; ++c) class_[c] = class_[c + 32];
  classes_ = next_class;
  if (byte_.size() * classes_ <= kDenseLimit) {
    std::vector<std::uint8_t> rep(classes_, 0);
    for (int c = 255; c >= 0; --c) rep[class_[c]] = fold_[c];
    // The table in trie numbering first: class 0 holds bytes used by no
    // needle and always leads back to the root.
    const std::size_t k = classes_;
    std::vector<std::uint32_t> next(byte_.size() * k, 0);
    for (std::uint32_t c = 1; c < classes_; ++c) next[c] = root_next_[rep[c]];
    for (const std::uint32_t s : bfs) {
      for (std::uint32_t c = 1; c < classes_; ++c) {
        const std::uint32_t to = child(s, rep[c]);
        next[s * k + c] = to != kNone ? to : next[static_cast<std::size_t>(fail_[s]) * k + c];
      }
    }
    // Rows renumbered so that every state with output comes after every
    // state without: the walk then tells a state with output by its row
    // offset alone. The root keeps row 0.
    auto has_out = [&](std::uint32_t st) { return out_[st] != kNone || dict_[st] != kNone; };
    std::vector<std::uint32_t> row(byte_.size());
    dense_state_.clear();
    dense_state_.reserve(byte_.size());
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) out_from_ = static_cast<std::uint32_t>(dense_state_.size() * k);
      for (std::uint32_t st = 0; st < byte_.size(); ++st) {
        if (has_out(st) != (pass == 1)) continue;
        row[st] = static_cast<std::uint32_t>(dense_state_.size());
        dense_state_.push_back(st);
      }
    }
    delta_.assign(byte_.size() * k, 0);
    for (std::uint32_t st = 0; st < byte_.size(); ++st) {
      for (std::size_t c = 0; c < k; ++c) delta_[row[st] * k + c] = static_cast<std::uint32_t>(row[next[st * k + c]] * k);
    }
  }
}

std::uint32_t NeedleAutomaton::child(std::uint32_t s, std::uint8_t c) const {
  if (s == 0) {
    const std::uint32_t n = root_next_[c];
    return n == 0 ? kNone : n;
  }
  for (std::uint32_t ch = first_child_[s]; ch != kNone; ch = next_sibling_[ch]) {
    if (byte_[ch] == c) return ch;
    if (byte_[ch] > c) break;
  }
  return kNone;
}

void NeedleAutomaton::Match::reset() {
  for (const std::uint32_t id : touched_) seen_[id] = 0;
  touched_.clear();
  state_ = 0;
}

void NeedleAutomaton::Match::mark(std::uint32_t s, bool flagged) {
  const std::uint8_t bit = flagged ? 3 : 1;
  std::uint32_t t = a_->out_[s] != kNone ? s : a_->dict_[s];
  while (t != kNone) {
    const std::uint32_t id = a_->out_[t];
    // Every state on a dictionary chain is marked together, so a chain
    // whose head carries the bits already is done.
    if ((seen_[id] & bit) == bit) return;
    for (std::uint32_t d = id; d != kNone; d = a_->aliases_[d]) {
      if (seen_[d] == 0) touched_.push_back(d);
      seen_[d] |= bit;
    }
    t = a_->dict_[t];
  }
}

void NeedleAutomaton::Match::feed(std::span<const std::uint8_t> bytes, bool flagged) {
  const NeedleAutomaton& a = *a_;
  if (!a.delta_.empty()) {
    feed_dense(bytes, flagged);
    return;
  }
  std::uint32_t s = state_;
  for (const std::uint8_t raw : bytes) {
    const std::uint8_t c = a.fold_[raw];
    for (;;) {
      const std::uint32_t n = a.child(s, c);
      if (n != kNone) {
        s = n;
        break;
      }
      if (s == 0) break;
      s = a.fail_[s];
    }
    if (a.out_[s] != kNone || a.dict_[s] != kNone) mark(s, flagged);
  }
  state_ = s;
}

// The dense walk. Table entries are row offsets, and the rows of states with
// output come last, so one step is a class lookup, a load and a compare; the
// rows with output met are collected and marked after each block of steps,
// which keeps the loop free of calls. A long buffer is cut into four quarters
// walked side by side, which hides the latency of the table loads: each walk
// but the first starts at the root at its quarter's start and runs on past
// its end far enough to finish every needle that starts inside it (no needle
// is longer than `reach`); the first continues the carried state, and the
// last gives the final state (the quarter is longer than any needle, so the
// root start cannot show there).
void NeedleAutomaton::Match::feed_dense(std::span<const std::uint8_t> bytes, bool flagged) {
  constexpr std::size_t kBlock = 256;
  const NeedleAutomaton& a = *a_;
  const std::uint32_t* delta = a.delta_.data();
  const std::uint8_t* cls = a.class_;
  const std::size_t out_from = a.out_from_;
  std::uint32_t found[4 * kBlock];
  std::size_t nfound = 0;
  auto mark_found = [&] {
    for (std::size_t j = 0; j < nfound; ++j) mark(a.dense_state_[found[j] / a.classes_], flagged);
    nfound = 0;
  };
  auto step = [&](std::size_t& o, std::uint8_t b) {
    o = delta[o + cls[b]];
    if (o >= out_from) found[nfound++] = static_cast<std::uint32_t>(o);
  };
  // Walks one stretch of bytes with one state, a block at a time.
  auto walk = [&](std::size_t& o, const std::uint8_t* from, std::size_t len) {
    for (std::size_t at = 0; at < len; at += kBlock) {
      const std::size_t end = std::min(len, at + kBlock);
      for (std::size_t i = at; i < end; ++i) step(o, from[i]);
      mark_found();
    }
  };
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  const std::size_t reach = a.max_len_;
  std::size_t o0 = state_;
  if (n < 8 * reach + 256) {
    walk(o0, p, n);
    state_ = static_cast<std::uint32_t>(o0);
    return;
  }
  const std::size_t q = n / 4;
  const std::uint8_t* p1 = p + q;
  const std::uint8_t* p2 = p + 2 * q;
  const std::uint8_t* p3 = p + 3 * q;
  std::size_t o1 = 0, o2 = 0, o3 = 0;
  for (std::size_t at = 0; at < q; at += kBlock) {
    const std::size_t end = std::min(q, at + kBlock);
    for (std::size_t i = at; i < end; ++i) {
      step(o0, p[i]);
      step(o1, p1[i]);
      step(o2, p2[i]);
      step(o3, p3[i]);
    }
    mark_found();
  }
  walk(o0, p1, reach);
  walk(o1, p2, reach);
  walk(o2, p3, reach);
  walk(o3, p + 4 * q, n - 4 * q);
  state_ = static_cast<std::uint32_t>(o3);
}

}  // namespace velk::engine

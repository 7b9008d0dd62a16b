/*
 * Pins down the vector that WlHashScheme computes from a process sentence. Small hand-made graphs
 * go through embed, and the tests compare lengths, magnitudes or whole vectors, since the slot a
 * label lands in is not predictable by eye. Graphs with nodes should give length 1, and the vector
 * should depend on structure, not on the order of the edge list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "velk/base/fnv.h"
#include "velk/mosk/graph_hash.h"

namespace velk::mosk {
namespace {

constexpr std::uint8_t code(ActionToken a) { return static_cast<std::uint8_t>(a); }

// The stamp is the same for all edges, so they differ only in their ends, action and flags.
SubgraphEdge edge(std::uint32_t s, std::uint32_t t, ActionToken a, ModifierFlags flags = {}) {
  return SubgraphEdge{.stamp = 0, .source = s, .target = t, .action = code(a), .flags = flags};
}

float length(const std::vector<float>& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

// Values come back in slot order, which says nothing about which label made them, and without
// their sign.
std::vector<float> nonzero_magnitudes(const std::vector<float>& v) {
  std::vector<float> out;
  for (float x : v)
    if (x != 0.0f) out.push_back(std::fabs(x));
  return out;
}

// A shell that starts a child, which writes a document and connects out.
ProcessSentence small_sentence() {
  ProcessSentence g;
  // The edges below refer to these nodes by position, so reordering the list changes the graph.
  g.nodes = {EntityToken::process(ProcessClass::ShellProcess), EntityToken::unverified_binary(),
             EntityToken::file(FileClass::DocumentFile), EntityToken::network(NetworkClass::TcpWeb)};
  g.edges = {edge(0, 1, ActionToken::Start),
             edge(1, 2, ActionToken::WriteFile, ModifierFlags{.high_entropy = true,
                                                               .extension_changed = false,
                                                               .honey_hit = false,
                                                               .from_temp_path = false,
                                                               .hidden_name = false,
                                                               .double_extension = false,
                                                               .forced_flag = false,
                                                               .encoded_command = false}),
             edge(1, 3, ActionToken::Connect)};
  return g;
}

TEST(WlHash, NamesItselfAndKeepsItsDimension) {
  const WlHashScheme scheme;
  EXPECT_EQ(scheme.scheme_name(), "wl-hash-v1");
  EXPECT_EQ(scheme.dimension(), 128u);
  EXPECT_EQ(scheme.iterations(), 2u);
  EXPECT_EQ(scheme.embed(small_sentence()).size(), 128u);
}

TEST(WlHash, CombineHashesBothWordsLittleEndian) {
  // The second word, 0x102, is stored low byte first as 2, 1. The view needs its explicit length
  // because the zero bytes would end a C string.
  const char bytes[16] = {1, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(wl_combine(1, 0x102), fnv1a64(std::string_view(bytes, 16)));
  EXPECT_NE(wl_combine(1, 2), wl_combine(2, 1));
}

TEST(WlHash, EmptyGraphGivesZeros) {
  const auto v = WlHashScheme().embed(ProcessSentence{});
  // With no labels the length is 0, so scaling to length 1 must be skipped; dividing would give
  // NaN, which never compares equal.
  EXPECT_EQ(v, std::vector<float>(128, 0.0f));
}

TEST(WlHash, ALoneNodeGivesThreeEqualFeatures) {
  ProcessSentence g;
  g.nodes = {EntityToken::process(ProcessClass::ScriptHost)};
  const auto v = WlHashScheme().embed(g);
  const auto mags = nonzero_magnitudes(v);
  ASSERT_EQ(mags.size(), 3u);  // three distinct slots for these three labels
  // The starting label and one from each of the two rounds occur once each, so they weigh the
  // same: 1/sqrt(3), about 0.577.
  for (float m : mags) EXPECT_NEAR(m, 1.0f / std::sqrt(3.0f), 1e-6f);
  EXPECT_NEAR(length(v), 1.0f, 1e-6f);
}

TEST(WlHash, RepeatedFeatureCountsAsLogOfCountPlusOne) {
  ProcessSentence g;
  g.nodes = {EntityToken::file(FileClass::DocumentFile), EntityToken::file(FileClass::DocumentFile),
             EntityToken::file(FileClass::PdfFile)};
  // Zero rounds leave only the starting labels. The document label occurs twice and weighs ln 3,
  // the PDF label once and weighs ln 2. Scaling cancels in the ratio, about 1.585.
  const auto mags = nonzero_magnitudes(WlHashScheme(128, 0).embed(g));
  ASSERT_EQ(mags.size(), 2u);
  const float big = std::max(mags[0], mags[1]);
  const float small = std::min(mags[0], mags[1]);
  EXPECT_NEAR(big / small, std::log(3.0f) / std::log(2.0f), 1e-5f);
}

TEST(WlHash, EdgeOrderDoesNotMatterButDirectionAndModifiersDo) {
  const WlHashScheme scheme;
  const ProcessSentence base = small_sentence();
  const auto v = scheme.embed(base);
  EXPECT_NEAR(length(v), 1.0f, 1e-6f);

  ProcessSentence swapped = base;
  std::swap(swapped.edges[1], swapped.edges[2]);
  // Equality is exact, so summing in another order must not change even the last bit.
  EXPECT_EQ(scheme.embed(swapped), v);

  ProcessSentence reversed = base;
  std::swap(reversed.edges[2].source, reversed.edges[2].target);
  EXPECT_NE(scheme.embed(reversed), v);

  ProcessSentence plain = base;
  plain.edges[1].flags.high_entropy = false;
  EXPECT_NE(scheme.embed(plain), v);
}

TEST(WlHash, ASelfLoopAndAZeroDimensionAreSafe) {
  ProcessSentence g;
  g.nodes = {EntityToken::process(ProcessClass::ShellProcess)};
  // The second edge points to node 7, which does not exist; it must not be followed out of range
  // or spoil the unit length.
  g.edges = {edge(0, 0, ActionToken::ReadFile), edge(0, 7, ActionToken::ReadFile)};
  EXPECT_NEAR(length(WlHashScheme().embed(g)), 1.0f, 1e-6f);
  EXPECT_TRUE(WlHashScheme(0, 2).embed(g).empty());
}

}  // namespace
}  // namespace velk::mosk

// Byte tells: the built-in list, definition rules, the scan of a buffer
// against a tell store and the engine decision built from it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/engine/needle_automaton.h"
#include "vantrel/engine/records.h"

namespace velk::engine {

struct TellIndex;

enum class TellFamily : std::uint8_t { Ransomware = 1, ShellcodeDropper = 2, Evasion = 3 };
std::string_view tell_family_text(TellFamily f);

struct ByteTell {
  std::string name;
  std::vector<std::string> needles;
  float weight = 0.0f;
  TellFamily family = TellFamily::Ransomware;
  bool requireAll = false;
  // Further groups of needles: each must match with at least one needle as
  // well. A technique is told by its parts together (a download and its
  // execution), not by one word any program may carry.
  std::vector<std::vector<std::string>> alsoAnyOf = {};
  // A script's technique: the tell never holds in an executable image (PE,
  // ELF, Mach-O, Java class), where the same names are the system's own
  // exports, imports and metadata.
  bool scriptOnly = false;
};

// A tell accepted from signed definitions; same fields as a built-in one.
using DefinitionRule = ByteTell;

struct TellHit {
  std::string name;
  std::string family;
  float weight = 0.0f;
};

struct EngineScanReport {
  double entropy = 0.0;
  std::vector<TellHit> hits;
  float score = 0.0f;
  bool injection = false;
};

std::vector<ByteTell> builtin_tell_rules();
inline constexpr std::array<std::string_view, 8> injection_api_names = {
    "virtualallocex",    "writeprocessmemory", "createremotethread", "ntmapviewofsection",
    "ntunmapviewofsection", "queueuserapc",    "setthreadcontext",   "rtlcreateuserthread"};
inline constexpr std::size_t kInjectionScanLimit = 2097152;

// The tell list of a service core: the built-in tells, then definition
// rules. The needle automaton is rebuilt whenever the list changes.
class TellStore {
 public:
  TellStore();  // the ten built-in tells, no definition rules
  explicit TellStore(std::vector<ByteTell> builtin, std::vector<DefinitionRule> rules = {});

  const std::vector<ByteTell>& builtin() const { return builtin_; }
  const std::vector<DefinitionRule>& definition_rules() const { return rules_; }
  void append_definition_rules(std::vector<DefinitionRule> rules);

  // Reads buffers once against every needle of the store.
  class Scanner {
   public:
    explicit Scanner(const TellStore& store);
    // Feeds the next bytes of the buffer; the injection names count only
    // within its first 2 MiB, so callers feed [0, 2 MiB) with `early` true.
    void feed(std::span<const std::uint8_t> bytes, bool early) { match_.feed(bytes, early); }
    void reset() { match_.reset(); }
    // The report of everything fed so far. The entropy is that of `buffer`
    // (the bytes that were fed), computed only when `want_entropy` is true
    // or the injection flag is set.
    // `image` says whether the file is an executable image; by default,
    // whether `buffer` begins like one (a caller feeding later windows of a
    // file says it from the file's start).
    EngineScanReport report(std::span<const std::uint8_t> buffer, bool want_entropy,
                            std::optional<bool> image = std::nullopt) const;

   private:
    const TellStore* store_;
    std::shared_ptr<const TellIndex> index_;
    NeedleAutomaton::Match match_;
  };

  std::shared_ptr<const TellIndex> index() const { return index_; }

 private:
  void rebuild();
  std::vector<ByteTell> builtin_;
  std::vector<DefinitionRule> rules_;
  std::shared_ptr<const TellIndex> index_;
};

bool contains_needle_ci(std::span<const std::uint8_t> buf, std::string_view needle);
EngineScanReport pe_structural_tells(const TellStore& store, std::span<const std::uint8_t> buf);
// Prevention "SignatureMatch", or nothing.
std::optional<ScanOutcome> scan_builtin_tells(const TellStore& store, std::span<const std::uint8_t> buf);
// The decision of a finished tell report.
std::optional<ScanOutcome> tell_decision(const EngineScanReport& r);
bool is_eicar(std::span<const std::uint8_t> buf);
// Whether the bytes begin like an executable image: "MZ", the ELF magic, a
// Mach-O or fat magic (0xCAFEBABE is also a Java class file's).
bool is_executable_image(std::span<const std::uint8_t> head);
// Entropy of a buffer as the tell scan measures it.
double tell_entropy(std::span<const std::uint8_t> buf);

}  // namespace velk::engine

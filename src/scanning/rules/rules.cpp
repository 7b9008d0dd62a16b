/*
 * Compiles YARA rule text into shared rule sets and scans files, byte buffers and Office macro
 * streams with them, building a ThreatHit for each matching rule. A process-wide slot is filled
 * from the rules folder on first use and keeps that outcome, success or failure. Scans pass
 * through run_scanner, which limits how many run at once and reuses a scanner per thread. Matches
 * are gathered as pointers into the rule set and turned into hits afterwards, so the set must stay
 * held until then. Hit numbers come from one shared sequence, reserved in blocks of 1000.
 */
#include "scanning/rules/rules.h"

#include <yara.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <fmt/format.h>
#include <mutex>
#include <semaphore>
#include <system_error>

#include "scanning/scan_ext/scan_ext.h"
#include "scanning/scan_router/scan_router.h"
#include "scanning/self_exclude/self_exclude.h"
#include "shell/process_runner/authenticode.h"
#include "support/files.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"

namespace velk {
namespace fs = std::filesystem;

// Sole owner of a libyara rule set, freed when the last RuleSet sharing it goes. Copying is
// deleted because two owners would destroy the same rules twice.
class CompiledRules {
 public:
  explicit CompiledRules(YR_RULES* rules) : rules_(rules) {}
  ~CompiledRules() { yr_rules_destroy(rules_); }
  CompiledRules(const CompiledRules&) = delete;
  CompiledRules& operator=(const CompiledRules&) = delete;
  YR_RULES* get() const { return rules_; }

 private:
  YR_RULES* rules_;
};

namespace {

// Initialises libyara once for the process. Both compile functions call it first, and a scan needs
// a compiled set, so scans need no call of their own. A failure is printed and not tried again.
void yara_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (yr_initialize() != ERROR_SUCCESS) std::fputs("libyara could not be initialised\n", stderr);
  });
}

// Every scan in progress takes one of libyara's thread slots.
std::counting_semaphore<kMaxScanThreads>& scan_slots() {
  // When all slots are taken, a further scan waits here instead of failing with libyara's error
  // for too many threads.
  static std::counting_semaphore<kMaxScanThreads> slots(kMaxScanThreads);
  return slots;
}

// Gives the slot back on every way out of a scan, including an early return or an exception; a
// lost slot would lower the limit for the rest of the process.
class ScanSlot {
 public:
  ScanSlot() { scan_slots().acquire(); }
  ~ScanSlot() { scan_slots().release(); }
  ScanSlot(const ScanSlot&) = delete;
  ScanSlot& operator=(const ScanSlot&) = delete;
};

// Text and line end go out in one call, so another thread's output cannot fall between them.
void diag(const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
}

// An unset member means the rule does not carry that key, which make_hit treats differently from a
// key with empty text.
struct RuleMeta {
  std::optional<std::string> family, severity, author, reference, description;
};

// libyara keeps a boolean in the integer member too, so the type decides how the value is written:
// an integer 1 becomes "1" and a boolean 1 becomes "true".
std::string meta_text(const YR_META* m) {
  switch (m->type) {
    case META_TYPE_INTEGER: return std::to_string(m->integer);
    case META_TYPE_BOOLEAN: return m->integer ? "true" : "false";
    default: return m->string != nullptr ? std::string(m->string) : std::string();
  }
}

RuleMeta read_meta(const YR_RULE* rule) {
  RuleMeta out;
  const YR_META* m = nullptr;
  yr_rule_metas_foreach(rule, m) {
    const std::string_view id = m->identifier != nullptr ? m->identifier : "";
    // The first value wins when a rule repeats a key.
    auto take = [&](std::optional<std::string>& slot) {
      if (!slot) slot = meta_text(m);
    };
    if (id == "family") take(out.family);
    else if (id == "severity") take(out.severity);
    else if (id == "author") take(out.author);
    else if (id == "reference") take(out.reference);
    else if (id == "description") take(out.description);
  }
  return out;
}

// A missing family falls back to the rule's name and a missing severity to "medium"; a key that is
// present but empty stays empty. With author A, description B and reference C the detail reads
// "Rule author: A — B (C)", and empty parts are left out with their punctuation.
ThreatHit make_hit(const YR_RULE* rule, std::string path, std::uint64_t number, const std::optional<std::string>& note) {
  const RuleMeta meta = read_meta(rule);
  const std::string ident = rule->identifier != nullptr ? rule->identifier : "";
  ThreatHit h;
  h.id = "yara-" + std::to_string(number);
  h.path = std::move(path);
  h.family = meta.family.value_or(ident);
  h.severity = meta.severity.value_or("medium");
  h.engine = std::string(kYaraEngineLabel);
  h.rule = ident;
  h.rule_author = meta.author;
  h.detail = rule_author_line(meta.author);
  if (meta.description && !meta.description->empty()) h.detail += " — " + *meta.description;
  if (meta.reference && !meta.reference->empty()) h.detail += " (" + *meta.reference + ")";
  h.signature_note = note;
  return h;
}

// The pointers belong to the rule set being scanned with, so a sink must not be read after that
// set is released.
struct MatchSink {
  std::vector<const YR_RULE*> rules;
};

// libyara also reports rules that did not match and the end of the scan, so the message is tested
// before its data is cast. Returning "continue" lets the scan go on past the first match and
// collect all of them.
int on_scan(YR_SCAN_CONTEXT*, int message, void* message_data, void* user_data) {
  if (message == CALLBACK_MSG_RULE_MATCHING)
    static_cast<MatchSink*>(user_data)->rules.push_back(static_cast<const YR_RULE*>(message_data));
  return CALLBACK_CONTINUE;
}

// What a thread keeps between scans: one scanner for the rule set it was
// made for (creating one allocates and clears tables sized by the rule set)
// and the buffer that small files are read into. libyara clears a scanner's
// matches at the start of every scan, so a kept scanner answers exactly as a
// fresh one would.
class ThreadScanState {
 public:
  ThreadScanState() = default;
  ThreadScanState(const ThreadScanState&) = delete;
  ThreadScanState& operator=(const ThreadScanState&) = delete;
  ~ThreadScanState() { drop(); }

  // The scanner for `rules`, or nothing with the libyara error in `rc`.
  YR_SCANNER* scanner_for(const RuleSet& rules, int& rc) {
    // Comparing the shared pointers is enough: rules_ keeps the old set alive, so a new set cannot
    // appear at the same address and be mistaken for it.
    if (scanner_ != nullptr && rules_ == rules) return scanner_;
    drop();
    rc = yr_scanner_create(rules->get(), &scanner_);
    if (rc != ERROR_SUCCESS) {
      scanner_ = nullptr;
      return nullptr;
    }
    rules_ = rules;
    return scanner_;
  }
  // One buffer per thread, so a span into it holds good until the same thread reads its next small
  // file.
  std::vector<std::uint8_t>& buffer() { return buffer_; }

 private:
  // The scanner refers to the rules, so it has to go first; releasing rules_ before it could free
  // the set under a live scanner.
  void drop() {
    if (scanner_ != nullptr) yr_scanner_destroy(scanner_);
    scanner_ = nullptr;
    rules_.reset();
  }
  RuleSet rules_;
  YR_SCANNER* scanner_ = nullptr;
  std::vector<std::uint8_t> buffer_;
};

// Each thread has its own state, so neither the scanner nor the buffer needs a lock. The state
// also keeps its last rule set alive until the thread scans with another one or ends.
ThreadScanState& thread_scan_state() {
  thread_local ThreadScanState state;
  return state;
}

// What a scan reads: bytes of our own (a buffer), or a file that libyara
// maps. Only a mapped file can vanish under the scan (a truncated file
// faults), so only that scan needs libyara's fault guard, which changes the
// process's signal handlers around every scan.
enum class ScanInput { Buffer, MappedFile };

// Runs this thread's scanner over the rule set; `run` does the scan call.
// The slot is held while the scanner scans.
template <class Run>
int run_scanner(const RuleSet& rules, MatchSink& sink, ScanInput input, Run run) {
  // Taken before the scanner is fetched and held until `run` returns. A scan started from inside
  // `run` would need a second slot and could wait forever once all are held.
  ScanSlot slot;
  int rc = ERROR_SUCCESS;
  YR_SCANNER* scanner = thread_scan_state().scanner_for(rules, rc);
  // The libyara error is passed on, so a scanner that could not be made is not mistaken for a scan
  // without matches.
  if (scanner == nullptr) return rc;
  // A kept scanner still has the flags and the callback of its last scan, and that sink was a
  // local of a call that has ended. Both are therefore set anew before the scan.
  yr_scanner_set_flags(scanner, input == ScanInput::Buffer ? SCAN_FLAGS_NO_TRYCATCH : 0);
  yr_scanner_set_callback(scanner, on_scan, &sink);
  return run(scanner);
}

// Files up to this size are read into the thread's buffer and scanned in
// memory; larger ones are mapped by libyara. Either way the scan sees the
// same bytes.
constexpr std::uint64_t kReadScanMaxBytes = 1u << 20;

// The `size` bytes of `path`, read into the thread's buffer; nothing when
// they cannot all be read (the file shrank, or reads of it answer otherwise
// than its size says, as some system files do), and the caller then lets
// libyara map the file as before.
std::optional<std::span<const std::uint8_t>> read_small_file(const fs::path& path, std::uint64_t size) {
  platform::OpenedFile f = platform::open_for_read(path);
  if (!f.ok()) return std::nullopt;
  std::vector<std::uint8_t>& buf = thread_scan_state().buffer();
  // The buffer grows and is not shrunk. Since scan_target asks only for files up to
  // kReadScanMaxBytes, it stays at about 1 MiB per thread.
  if (buf.size() < size) buf.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  // One read may return less than was asked for, so reading goes on until `size` bytes are there.
  // For a size of 100, reads of 60 and 40 succeed, while 60 followed by 0 means the file ended
  // early and gives nothing.
  while (got < size) {
    std::error_code ec;
    const auto n = platform::read_some(f.fd.get(), std::span<std::uint8_t>(buf.data() + got, size - got), ec);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  // The buffer may be longer than this file, with bytes of an earlier one behind it, so the span
  // is cut to what was read now.
  return std::span<const std::uint8_t>(buf.data(), got);
}

// The compiler's errors in the order it reports them, one line each.
struct CompileErrors {
  // The folder compile answers with the first error alone, the compile of namespaced sources with
  // the whole report.
  std::string first;
  std::string report;
};

void on_compile(int level, const char* file, int line, const YR_RULE*, const char* message, void* user) {
  if (level != YARA_ERROR_LEVEL_ERROR) return;
  auto* e = static_cast<CompileErrors*>(user);
  const std::string text = fmt::format("{}line {}: {}", file != nullptr ? fmt::format("{}: ", file) : "", line,
                                       message != nullptr ? message : "error");
  if (e->first.empty()) e->first = text;
  if (!e->report.empty()) e->report += '\n';
  e->report += text;
}

// Compiles one text in libyara's default namespace. A compiler that has reported errors cannot be
// asked for rules, so that path destroys it and returns early.
Result<RuleSet> compile_source_raw(const std::string& source) {
  yara_once();
  YR_COMPILER* compiler = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return err("could not create the rule compiler");
  CompileErrors errors;
  yr_compiler_set_callback(compiler, on_compile, &errors);
  const int failures = yr_compiler_add_string(compiler, source.c_str(), nullptr);
  if (failures > 0) {
    yr_compiler_destroy(compiler);
    return err(errors.first.empty() ? std::string("compile error") : errors.first);
  }
  YR_RULES* rules = nullptr;
  const int rc = yr_compiler_get_rules(compiler, &rules);
  // The finished rules do not depend on the compiler, so it is freed before the result is looked
  // at and both outcomes share this call.
  yr_compiler_destroy(compiler);
  if (rc != ERROR_SUCCESS) return err(fmt::format("could not build the rule set (error {})", rc));
  return RuleSet(std::make_shared<const CompiledRules>(rules));
}

// --- The rules slot and the hit sequence ---------------------------------------

enum class SlotState { Empty, Ready, Failed };

// Everything here is guarded by the mutex. The slot leaves Empty once, for Ready or Failed, and
// stays there until reset_rules_slot; `poisoned` records that an exception cut the filling short.
struct RulesSlot {
  std::mutex mutex;
  bool poisoned = false;
  SlotState state = SlotState::Empty;
  std::shared_ptr<LiveRuleCell> cell;  // set while Ready
  std::string failure;
};

RulesSlot& init_rules_slot() {
  static RulesSlot slot;
  return slot;
}

std::atomic<std::uint64_t>& hit_sequence() {
  static std::atomic<std::uint64_t> seq{1};
  return seq;
}

// Reads or fills the slot; `empty_after_init` is the text used when a
// compile attempt left the slot empty.
Result<std::shared_ptr<LiveRuleCell>> take_cell(std::optional<std::string_view> empty_after_init) {
  RulesSlot& slot = init_rules_slot();
  // The lock is held through the compile, so threads that arrive together wait for one result and
  // the folder is compiled once.
  std::unique_lock lock(slot.mutex);
  if (slot.poisoned) return err(std::string(kRulesLockPoisoned));
  if (slot.state == SlotState::Empty) {
    try {
      auto compiled = prepare_scan_rules();
      if (compiled.ok()) {
        auto cell = std::make_shared<LiveRuleCell>();
        // The cell receives its rules before it is put in the slot, so nobody who takes the cell
        // from here finds it empty.
        cell->set.store(std::move(compiled.value()));
        slot.cell = std::move(cell);
        slot.state = SlotState::Ready;
      } else {
        // The failure is kept too: later calls get the same text at once and the folder is not
        // read again.
        slot.failure = compiled.error();
        slot.state = SlotState::Failed;
      }
    } catch (...) {
      // The first caller sees the exception itself; later callers get the poisoned-lock text from
      // the check above.
      slot.poisoned = true;
      throw;
    }
  }
  if (slot.state == SlotState::Failed) return err(slot.failure);
  if (slot.state == SlotState::Empty || !slot.cell)
    return err(std::string(empty_after_init.value_or("Rules slot unavailable after init.")));
  return slot.cell;
}

// Hands out the set that is live at this moment. The returned pointer shares ownership, so a scan
// finishes with the set it began with even if the cell is given another one meanwhile.
Result<RuleSet> take_rules(std::optional<std::string_view> empty_after_init) {
  auto cell = take_cell(empty_after_init);
  if (!cell.ok()) return err(cell.error());
  RuleSet rules = cell.value()->set.load();
  if (!rules) return err(std::string(empty_after_init.value_or("Rules slot unavailable after init.")));
  return rules;
}

}  // namespace

std::size_t rule_count(const RuleSet& rules) {
  if (!rules) return 0;
  std::size_t n = 0;
  const YR_RULE* r = nullptr;
  yr_rules_foreach(rules->get(), r) { ++n; }
  return n;
}

void write_threat_hit(json::Writer& w, const ThreatHit& h) { json::write(w, h); }

// Writes a key and its value, so the writer must be inside an open object.
void write_threat_hits_field(json::Writer& w, const std::vector<ThreatHit>& hits) {
  w.key("hits");
  json::write(w, hits);
}

// Counts up before it answers, so a block's base is not itself used as a number. The sequence
// starts at 1: the first scan takes base 1 and numbers its hits 2, 3 and so on, and the next takes
// base 1001 and begins at 1002. At the largest value the counter stays put instead of wrapping to
// 0.
std::uint64_t next_hit_number(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
  return counter;
}

std::string threat_hit_json(const ThreatHit& hit) {
  json::Writer w;
  write_threat_hit(w, hit);
  return w.take();
}

// An author made up of white space counts as not given; other text is written as it stands,
// untrimmed.
std::string rule_author_line(std::optional<std::string_view> author) {
  if (!author || trim_ascii(*author).empty() || trim_unicode_white_space(*author).empty())
    return "Rule author: (not specified)";
  return "Rule author: " + std::string(*author);
}

// Appends to `out` in the order of the walk, which callers must not rely on. A missing folder is
// not an error and adds nothing, so compile_rule_folder checks for it first.
Status collect_rule_files(const fs::path& folder, std::vector<fs::path>& out) {
  if (platform::kind(folder, platform::Links::Followed) != platform::EntryKind::Folder) return {};
  // Every folder below, links to folders followed (each folder once); the
  // first folder that cannot be listed ends the collection with its error.
  platform::WalkOptions options;
  options.root_link = platform::Links::Followed;
  options.links = platform::Links::Followed;
  options.errors = platform::WalkErrors::Stop;
  const platform::WalkResult walked = platform::FolderWalk(folder, options).run([&](const platform::WalkEntry& e) {
    // Tested before the extension, so a folder named like a rule file is walked into and not
    // collected. The extension test is case-sensitive: "a.YAR" is passed over.
    if (e.target == platform::EntryKind::Folder) return platform::WalkStep::Continue;
    const std::string ext = e.path.extension().string();
    if (ext == ".yar" || ext == ".yara") out.push_back(e.path);
    return platform::WalkStep::Continue;
  });
  if (walked.error) return err(walked.error.message());
  return {};
}

Result<RuleSet> compile_rule_source(std::string_view source) { return compile_source_raw(std::string(source)); }

// Joins all rule files into one source and compiles that. For most failures the exact cause goes
// to stderr and the caller gets a fixed text; an error while listing the folders is returned as it
// is.
Result<RuleSet> compile_rule_folder(const fs::path& folder) {
  if (platform::kind(folder, platform::Links::Followed) != platform::EntryKind::Folder) {
    diag("on-device rules directory missing: " + folder.string());
    return err(std::string(kRulesCouldNotBeRead));
  }
  std::vector<fs::path> files;
  if (auto s = collect_rule_files(folder, files); !s.ok()) return err(s.error());
  // Sorting makes the joined text, and with it the first compile error, independent of the order
  // of the walk. Paths are compared part by part, so "a/x.yar" comes before "a-b.yar", although
  // plain text order would reverse them.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  });
  if (files.empty()) {
    diag("on-device rules directory has no rule files: " + folder.string());
    return err(std::string(kRulesMissing));
  }
  std::string source;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The bound is 256 MiB for each file, not for the joined text.
    auto text = read_file_bounded(files[i], 256u << 20);
    std::string problem;
    if (!text.ok()) problem = text.error();
    else if (!is_valid_utf8(text.value())) problem = "stream did not contain valid UTF-8";
    if (!problem.empty()) {
      diag("on-device rule file unreadable: " + files[i].string() + ": " + problem);
      return err(std::string(kRulesCouldNotBeRead));
    }
    // The line breaks keep a file without a final line end from running into the next one. The
    // files share one namespace, so two of them defining the same rule name fail to compile, and
    // error line numbers count from the start of the joined text.
    if (i > 0) source += "\n\n";
    source += text.value();
  }
  // libyara reads a C string, so a NUL would silently cut off all the rules behind it.
  if (source.find('\0') != std::string::npos) {
    diag("on-device rule compile failed: rule text holds a NUL character");
    return err(std::string(kRulesNotPrepared));
  }
  auto compiled = compile_source_raw(source);
  if (!compiled.ok()) {
    diag("on-device rule compile failed: " + compiled.error());
    return err(std::string(kRulesNotPrepared));
  }
  return compiled;
}

Result<RuleSet> prepare_scan_rules() { return compile_rule_folder(rules_folder()); }

bool has_signature_note_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return false;
  // The extension comes with its dot, which is removed before the comparison: "Setup.EXE" gives
  // "exe". A file named just ".exe" has no extension and was turned away above.
  ext = to_lower_ascii(ext.substr(1));
  static constexpr std::string_view kExts[] = {"exe", "dll", "scr", "com", "msi", "sys"};
  return std::find(std::begin(kExts), std::end(kExts), ext) != std::end(kExts);
}

// The extension is checked first because the signature lookup costs far more. A signed file
// without a known publisher gives "signature: signed=true apple=false authority=none".
std::optional<std::string> signature_note(const fs::path& path) {
  if (!has_signature_note_extension(path)) return std::nullopt;
  auto sig = authenticode_signature(path.string(), 30);
  if (!sig) return std::nullopt;
  if (sig->publisher) {
    // A publisher naming Microsoft leaves out the note; the hit itself is still reported.
    if (to_lower_ascii(*sig->publisher).find("microsoft") != std::string::npos) return std::nullopt;
  }
  return fmt::format("signature: signed={} apple=false authority={}", sig->is_signed ? "true" : "false",
                     sig->publisher.value_or("none"));
}

namespace {

// The hits of a finished rule scan of the file `path`.
Result<std::vector<ThreatHit>> target_hits(int rc, const MatchSink& sink, const fs::path& path, std::uint64_t& counter) {
  // Whatever libyara error ended the scan, the caller sees the no-access text, so an unfinished
  // scan is not taken for one without hits.
  if (rc != ERROR_SUCCESS) return err(std::string(kNoAccess));
  std::vector<ThreatHit> hits;
  if (sink.rules.empty()) return hits;
  // Looked up once per file and after a match is known, so files without hits are spared the
  // signature check.
  const std::optional<std::string> note = signature_note(path);
  hits.reserve(sink.rules.size());
  for (const YR_RULE* r : sink.rules) hits.push_back(make_hit(r, path.string(), next_hit_number(counter), note));
  return hits;
}

// The rule scan of one file; `followed` is the metadata of `path` with links
// followed when the caller has just read it.
Result<std::vector<ThreatHit>> scan_target(const RuleSet& rules, const fs::path& path, std::uint64_t& counter,
                                           const platform::FileInfo* followed, const ScanLookups& lookups) {
  // An excluded file is answered with an error because an empty list would read as a clean result.
  if (is_scan_excluded(path, lookups.settings)) return err(std::string("The scan target is excluded; no clean verdict was produced."));
  platform::EntryKind kind = platform::EntryKind::Missing;
  // The kind is read without following links, so a link is refused below instead of being scanned
  // under its own name.
  if (platform::kind(path, platform::Links::NotFollowed, kind) || kind == platform::EntryKind::Missing) {
    return err(std::string(kNoAccess));
  }
  if (kind == platform::EntryKind::Folder || kind == platform::EntryKind::Link) return err(std::string("The scan target is not a regular file."));
  // The program's own files answer with no hits, unlike excluded ones, which answer with an error.
  if (self_binary_match(path) || is_self_path(path, lookups.self)) return std::vector<ThreatHit>{};
  MatchSink sink;
  // The size of a regular file. Not a link here, so the caller's metadata is
  // this file's own.
  std::optional<std::uint64_t> size;
  // If the size stays unknown, because the file is not regular or the query failed, both in-memory
  // branches are skipped and libyara opens the path itself.
  if (followed != nullptr) {
    if (followed->regular) size = followed->size;
  } else if (std::uintmax_t n = 0; !platform::file_size(path, n)) {
    size = n;
  }
  int rc = ERROR_SUCCESS;
  if (size && *size == 0) {
    // Gives the scanner a valid address for a scan of zero bytes. The scan still runs, so a rule
    // whose condition holds for empty data can match.
    static const std::uint8_t kNothing = 0;
    rc = run_scanner(rules, sink, ScanInput::Buffer, [](YR_SCANNER* s) { return yr_scanner_scan_mem(s, &kNothing, 0); });
  } else if (const auto bytes = size && *size <= kReadScanMaxBytes ? read_small_file(path, *size) : std::nullopt) {
    rc = run_scanner(rules, sink, ScanInput::Buffer,
                     [&](YR_SCANNER* s) { return yr_scanner_scan_mem(s, bytes->data(), bytes->size()); });
  } else {
    const std::string native = path.string();
    rc = run_scanner(rules, sink, ScanInput::MappedFile,
                     [&](YR_SCANNER* s) { return yr_scanner_scan_file(s, native.c_str()); });
  }
  return target_hits(rc, sink, path, counter);
}

}  // namespace

Result<std::vector<ThreatHit>> scan_target_with_rules(const RuleSet& rules, const fs::path& path,
                                                      std::uint64_t& counter) {
  // Loads the lookups for this one file; a caller with many files can load them once and use the
  // overload below.
  return scan_target(rules, path, counter, nullptr, scan_lookups());
}

Result<std::vector<ThreatHit>> scan_target_with_rules(const RuleSet& rules, const fs::path& path,
                                                      std::uint64_t& counter, const ScanLookups& lookups) {
  return scan_target(rules, path, counter, nullptr, lookups);
}

ScanLookups scan_lookups() { return ScanLookups{scan_ext_settings_load(), self_identity()}; }

Result<std::vector<ThreatHit>> scan_content(const fs::path& path, std::uint8_t origin) {
  return scan_content(path, origin, scan_lookups());
}

Result<std::vector<ThreatHit>> scan_content(const fs::path& path, std::uint8_t origin, const ScanLookups& lookups) {
  // One metadata read (links followed) gives the existence and the size.
  platform::FileInfo info;
  if (platform::stat_path(path, info)) return err(std::string(kNoAccess));
  // Anything but a regular file is put to the router with size 0.
  const std::uint64_t size = info.regular ? info.size : 0;
  if (route_scan_request(origin, size)) return err(std::string("The scan router deferred a synchronous content scan."));
  // Reserves 1000 numbers in one step, so scans running at the same time draw from separate blocks
  // without sharing a counter. The block is used up even if the rules then turn out to be
  // unavailable.
  std::uint64_t base = hit_sequence().fetch_add(1000);
  auto rules = take_rules(std::nullopt);
  if (!rules.ok()) return err(rules.error());
  return scan_target(rules.value(), path, base, &info, lookups);
}

// Scans content that the caller has already read. The path still matters: it decides exclusion and
// self-matching, names the hits, and on a match is used for the signature lookup.
Result<std::vector<ThreatHit>> scan_content_bytes(const fs::path& path, const std::optional<fs::path>& canonical,
                                                  std::span<const std::uint8_t> bytes, std::uint8_t origin,
                                                  const ScanLookups& lookups) {
  // The steps of scan_content and scan_target, in their order.
  if (route_scan_request(origin, bytes.size())) return err(std::string("The scan router deferred a synchronous content scan."));
  std::uint64_t counter = hit_sequence().fetch_add(1000);
  auto rules = take_rules(std::nullopt);
  if (!rules.ok()) return err(rules.error());
  if (is_scan_excluded(path, lookups.settings)) return err(std::string("The scan target is excluded; no clean verdict was produced."));
  if (self_binary_match(path, bytes) || is_self_path(path, canonical, lookups.self)) return std::vector<ThreatHit>{};
  MatchSink sink;
  static const std::uint8_t kNothing = 0;
  // An empty span may hold a null pointer, so the scanner is given a real address with length 0.
  const std::uint8_t* data = bytes.empty() ? &kNothing : bytes.data();
  const int rc = run_scanner(rules.value(), sink, ScanInput::Buffer,
                             [&](YR_SCANNER* s) { return yr_scanner_scan_mem(s, data, bytes.size()); });
  return target_hits(rc, sink, path, counter);
}

// Scans bytes that have no file behind them; `name` stands in as the path of the hits, which carry
// no signature note. Empty input and input longer than `max_len` answer with no hits, before a
// number block or the rules are taken.
Result<std::vector<ThreatHit>> scan_buffer_with_rules(std::string_view name, std::span<const std::uint8_t> bytes,
                                                      std::uint64_t max_len, std::uint8_t origin) {
  if (route_scan_request(origin, bytes.size()))
    return err(std::string("The scan router deferred a synchronous memory scan."));
  if (bytes.empty() || bytes.size() > max_len) return std::vector<ThreatHit>{};
  std::uint64_t n = hit_sequence().fetch_add(1000);
  auto rules = take_rules("Rules slot unavailable after init.");
  if (!rules.ok()) return err(rules.error());
  MatchSink sink;
  const int rc = run_scanner(rules.value(), sink, ScanInput::Buffer,
                             [&](YR_SCANNER* s) { return yr_scanner_scan_mem(s, bytes.data(), bytes.size()); });
  if (rc != ERROR_SUCCESS) return err(fmt::format("in-memory YARA scan failed: libyara error {}", rc));
  std::vector<ThreatHit> hits;
  for (const YR_RULE* r : sink.rules) hits.push_back(make_hit(r, std::string(name), ++n, std::nullopt));
  return hits;
}

// Opens each macro container of the document and scans its macro streams one by one. A container
// that cannot be opened, or a scan that fails, ends the call with the error, and hits found so far
// are not returned.
Result<std::vector<ThreatHit>> scan_macro_streams(const fs::path& path) {
  // Office documents past this size are not unpacked for their macros.
  constexpr std::uint64_t kMaxDocumentBytes = 64ULL << 20;
  auto containers = macro_containers(path, kMaxDocumentBytes);
  if (!containers.ok()) return err(containers.error());
  std::vector<ThreatHit> hits;
  for (std::string& bytes : containers.value()) {
    auto doc = CompoundDocument::open(std::move(bytes));
    if (!doc.ok()) return err(doc.error());
    for (const std::string& stream : macro_stream_paths(doc.value().entries())) {
      auto text = doc.value().read_stream(stream, kMaxDocumentBytes);
      // A single stream that cannot be read is passed over so that the others are still scanned.
      if (!text.ok()) continue;
      std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(text.value().data()),
                                         text.value().size());
      // The hit's path is the document's path, "#" and the stream's path, which tells streams of
      // one document apart. The stream's own length is given as the limit, so the length test
      // cannot turn it away.
      auto found = scan_buffer_with_rules(path.string() + "#" + stream, data, data.size(), 3);
      if (!found.ok()) return err(found.error());
      for (ThreatHit& h : found.value()) hits.push_back(std::move(h));
    }
  }
  return hits;
}

Result<RuleSet> rules_slot() { return take_rules(std::nullopt); }

Result<std::shared_ptr<LiveRuleCell>> rules_slot_cell() { return take_cell(std::nullopt); }

// Compiles several sources into one set, each under its own namespace, so two sources may use the
// same rule name. The first source that fails ends the call, so the error report holds that
// source's errors alone, behind its name.
Result<RuleSet> compile_namespaced_sources(std::span<const NamespacedSource> sources) {
  yara_once();
  YR_COMPILER* compiler = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return err("could not create the rule compiler");
  // Frees the compiler on each of the returns below, including those inside the loop.
  std::unique_ptr<YR_COMPILER, decltype(&yr_compiler_destroy)> owner(compiler, &yr_compiler_destroy);
  CompileErrors errors;
  yr_compiler_set_callback(compiler, on_compile, &errors);
  std::string name_space, source;
  for (const NamespacedSource& s : sources) {
    const std::string_view name = s.name_space;
    // libyara reads both as C strings: a NUL would silently cut them short.
    if (s.source.find('\0') != std::string_view::npos || name.find('\0') != std::string_view::npos)
      return err(std::string(name) + ": rule text holds a NUL character");
    name_space.assign(name);
    source.assign(s.source);
    if (yr_compiler_add_string(compiler, source.c_str(), name_space.c_str()) > 0)
      return err(std::string(name) + ": " + (errors.report.empty() ? std::string("compile error") : errors.report));
  }
  YR_RULES* rules = nullptr;
  const int rc = yr_compiler_get_rules(compiler, &rules);
  if (rc != ERROR_SUCCESS) return err(fmt::format("could not build the rule set (error {})", rc));
  return RuleSet(std::make_shared<const CompiledRules>(rules));
}

std::string_view methodology_text() { return "VELK finds and removes harmful software."; }

// A failure forces the count to 0 whatever was passed in. A set without rules counts as not
// compiled even when there was no failure, and the note then says that checking was not possible.
RulesStatus build_rules_status(const std::optional<std::string>& failure, std::uint32_t count) {
  RulesStatus s;
  s.rules_compiled = !failure && count > 0;
  s.rule_count = failure ? 0 : count;
  s.ruleset_version = std::string(kRulesetVersion);
  s.rule_engine_version = std::string(kRuleEngineVersion);
  s.rules_path = rules_folder().string();
  s.note = s.rules_compiled ? std::string(methodology_text()) : std::string("VELK could not check for harmful software.");
  return s;
}

RulesStatus rules_status() {
  // Takes the cell and not just the rules because the pack version is kept beside them. This can
  // be the call that fills the slot, so asking for the status may compile the folder.
  auto cell = rules_slot_cell();
  if (!cell.ok()) return build_rules_status(cell.error(), 0);
  const RuleSet rules = cell.value()->set.load();
  if (!rules) return build_rules_status(std::string("Rules slot unavailable after init."), 0);
  const std::uint64_t pack = cell.value()->pack_version.load();
  const std::size_t n = rule_count(rules);
  RulesStatus s = build_rules_status(
      std::nullopt, static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max())));
  // An installed rule pack's rules are live: its version, as the store
  // names it ("v" + version), not the folder's.
  if (pack != 0) s.ruleset_version = "v" + std::to_string(pack);
  return s;
}

void write_rules_status(json::Writer& w, const RulesStatus& status) { json::write(w, status); }

void write_threat_scan_report(json::Writer& w, const ThreatScanReport& report) { json::write(w, report); }

std::string threat_scan_report_json(const ThreatScanReport& report) { return json::encode(report); }

// Reads the next base without reserving a block.
std::uint64_t hit_sequence_peek() { return hit_sequence().load(); }

namespace testing {
// Puts the slot back to Empty so that the next call compiles the folder again, also after a
// failure or a poisoned slot. Cells and rule sets already handed out stay valid through their
// shared ownership, and the hit sequence is not reset.
void reset_rules_slot() {
  RulesSlot& slot = init_rules_slot();
  std::lock_guard lock(slot.mutex);
  slot.state = SlotState::Empty;
  slot.cell.reset();
  slot.failure.clear();
  slot.poisoned = false;
}
}  // namespace testing

}  // namespace velk

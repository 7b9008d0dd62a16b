/*
 * Compiles a folder of YARA rules into one rule set, checks that the set fires on two known
 * samples, then scans the files below the corpus roots and records each match as a hit.
 * run_harness sets the order: digest of the rule files, joined text, compile, self-check, walk,
 * sorted report. During the walk a file passes from walk_corpus_roots through walk_corpus_root to
 * scan_file_matches, which reads it into memory and hands the bytes to scan_bytes_matches. Failed
 * scans come back as empty match lists, and this is why the self-check must pass before a run with
 * no hits means anything. scan_file_matches reuses one static buffer, so calls to it must not
 * overlap.
 */
#include "scanning/yara_fp_harness/fp_harness.h"

#include <yara.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "scanning/rules/rules.h"
#include "scanning/yara_fp_harness/fp_internal.h"
#include "support/env.h"
#include "support/files.h"
#include "support/hash.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/base/time.h"
#include "velk/platform/build_target.h"
#include "velk/platform/clock.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/folders.h"
#include "velk/platform/process_identity.h"

namespace velk::fp_harness {
namespace fs = std::filesystem;

// ---- EICAR ----------------------------------------------------------------

namespace {

// The EICAR test string, each byte XOR kEicarKey, so that the program's file
// never holds it in the clear.
constexpr std::uint8_t kEicarKey = 0xA7;
// The length is written again in eicar_bytes, whose loop runs over its own array; the two must
// change together.
constexpr std::array<std::uint8_t, 68> kScrambledEicar = {
    0xff, 0x92, 0xe8, 0x86, 0xf7, 0x82, 0xe7, 0xe6, 0xf7, 0xfc, 0x93, 0xfb, 0xf7, 0xfd, 0xff, 0x92, 0x93,
    0x8f, 0xf7, 0xf9, 0x8e, 0x90, 0xe4, 0xe4, 0x8e, 0x90, 0xda, 0x83, 0xe2, 0xee, 0xe4, 0xe6, 0xf5, 0x8a,
    0xf4, 0xf3, 0xe6, 0xe9, 0xe3, 0xe6, 0xf5, 0xe3, 0x8a, 0xe6, 0xe9, 0xf3, 0xee, 0xf1, 0xee, 0xf5, 0xf2,
    0xf4, 0x8a, 0xf3, 0xe2, 0xf4, 0xf3, 0x8a, 0xe1, 0xee, 0xeb, 0xe2, 0x86, 0x83, 0xef, 0x8c, 0xef, 0x8d};

}  // namespace

// Decoding happens on the first call, inside a function-local static that C++ initialises once
// even with several threads. The span points into that static, so callers need not copy it.
std::span<const std::uint8_t> eicar_bytes() {
  static const std::array<std::uint8_t, 68> clear = [] {
    // Read through a volatile so that the compiler cannot fold the clear
    // bytes into the program's image.
    volatile std::uint8_t key = kEicarKey;
    std::array<std::uint8_t, 68> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(kScrambledEicar[i] ^ key);
    return out;
  }();
  return clear;
}

// ---- options ----------------------------------------------------------------

ParsedArgs parse_harness_args(std::span<const std::string> args, std::ostream& err) {
  // 1. Help first, wherever it stands.
  for (const std::string& a : args) {
    // Help wins over every error and even over a flag's value: "--out -h" prints the usage and
    // gives exit code 0.
    if (a == "-h" || a == "--help") {
      err << kUsage << "\n";
      return {std::nullopt, 0};
    }
  }
  // 2. Left to right.
  HarnessOptions o;
  auto fail = [&](std::string_view message) {
    err << message << "\n";
    return ParsedArgs{std::nullopt, 2};
  };
  // A flag given twice keeps its last value, while extra roots add up in the order given.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // This tests only that another argument follows, not what it looks like.
    const bool has_value = i + 1 < args.size();
    if (a == "--rules" || a == "--out" || a == "--manifest") {
      if (!has_value) return fail(a + " requires a path");
      // Moving i past the value keeps the loop from reading it as a flag or a root. The reference
      // a was bound before the move and still names the flag, so the choice of field below is
      // right.
      const fs::path value = utf8_path(args[++i]);
      (a == "--rules" ? o.rules_dir : a == "--out" ? o.out : o.manifest) = value;
    } else if (a == "--max-files") {
      if (!has_value) return fail("--max-files requires a number");
      const auto n = parse_u64_decimal(args[++i]);
      if (!n) return fail("invalid --max-files");
      o.max_files = *n;
    } else if (a == "--benchmark") {
      o.benchmark = true;
    } else if (a.starts_with("-")) {
      // Whatever else starts with a dash ends here, a lone "-" included. A root whose name begins
      // with a dash has to be written as "./-name".
      err << "unknown flag: " << a << "\n";
      err << kUsage << "\n";
      return {std::nullopt, 2};
    } else {
      o.extra_roots.push_back(a);
    }
  }
  return {std::move(o), 0};
}

fs::path locate_rules_dir() {
  fs::path cwd;
  // Without a known working folder the last two candidates fall back to paths relative to ".".
  if (platform::current_folder(cwd)) cwd = ".";
  std::vector<fs::path> candidates;
  const fs::path exe = platform::process_identity().executable_path();
  if (!exe.empty() && exe.has_parent_path()) {
    // Places near the program come before the working folder, so they win when both hold rules.
    const fs::path dir = exe.parent_path();
    for (const char* rel : {"../Resources/yara-rules", "yara-rules", "../../../resources/yara-rules",
                            "../../resources/yara-rules"})
      candidates.push_back(dir / rel);
  }
  const fs::path in_tree = fs::path(std::string(kSourceTreeFolder)) / "resources/yara-rules";
  candidates.push_back(cwd / in_tree);
  candidates.push_back(cwd / "resources/yara-rules");
  for (const fs::path& c : candidates) {
    if (platform::kind(c, platform::Links::Followed) == platform::EntryKind::Folder) return c;
  }
  // This path was not found to exist. Given to run_harness, it leads to the "Rules directory
  // missing" error unless the folder has appeared since.
  return in_tree;
}

std::vector<std::string> corpus_roots(const std::vector<std::string>& extra_roots) {
  std::vector<std::string> roots{std::string(kWindowsSystemRoot), std::string(kProgramFilesRoot)};
  roots.insert(roots.end(), extra_roots.begin(), extra_roots.end());
  return roots;
}

// ---- the rule engine --------------------------------------------------------

class HarnessRules {
 public:
  // Takes ownership of the pointer. The destructor frees it, so copying is deleted to prevent a
  // second free.
  explicit HarnessRules(YR_RULES* rules) : rules_(rules) {}
  ~HarnessRules() { yr_rules_destroy(rules_); }
  HarnessRules(const HarnessRules&) = delete;
  HarnessRules& operator=(const HarnessRules&) = delete;
  // The pointer is borrowed and must not outlive this object. It is non-const because libyara's
  // scanner functions take it that way.
  YR_RULES* get() const { return rules_; }

 private:
  YR_RULES* rules_;
};

namespace {

// libyara has to be initialised before a compiler is created. A failed attempt is printed to
// stderr and not repeated, since call_once counts it as done.
void yara_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (yr_initialize() != ERROR_SUCCESS) std::fputs("libyara could not be initialised\n", stderr);
  });
}

void on_compile_message(int level, const char*, int line, const YR_RULE*, const char* message, void* user) {
  // libyara reports warnings through the same callback; they are dropped because they do not make
  // the compile fail.
  if (level != YARA_ERROR_LEVEL_ERROR) return;
  auto* report = static_cast<std::string*>(user);
  // Errors are joined by line breaks. The line number counts through the whole joined source, not
  // within one rule file.
  if (!report->empty()) *report += "\n";
  *report += "line " + std::to_string(line) + ": " + (message != nullptr ? message : "error");
}

// libyara also calls this for rules that did not match and at the end of the scan, so those
// messages are passed over. Returning CALLBACK_CONTINUE lets the scan go on, so later matches are
// collected too.
int on_scan_message(YR_SCAN_CONTEXT*, int message, void* message_data, void* user_data) {
  if (message == CALLBACK_MSG_RULE_MATCHING) {
    const auto* rule = static_cast<const YR_RULE*>(message_data);
    // The identifier belongs to the rule set; the new string is a copy that can outlive it.
    static_cast<std::vector<std::string>*>(user_data)->emplace_back(rule->identifier != nullptr ? rule->identifier : "");
  }
  return CALLBACK_CONTINUE;
}

}  // namespace

Result<HarnessRuleSet> compile_rule_source(std::string_view source) {
  yara_ready();
  YR_COMPILER* compiler = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return err("yara compile error: could not create a compiler");
  // Frees the compiler on each return below.
  std::unique_ptr<YR_COMPILER, decltype(&yr_compiler_destroy)> owner(compiler, &yr_compiler_destroy);
  // libyara reads the source as a C string.
  if (source.find('\0') != std::string_view::npos) return err("yara compile error: rule text holds a NUL character");
  std::string report;
  yr_compiler_set_callback(compiler, on_compile_message, &report);
  // A string_view need not end in a NUL, so the text is copied into a string that does.
  const std::string text(source);
  // The call returns the number of errors. After any error the compiler must not be asked for
  // rules, so the function has to leave here.
  if (yr_compiler_add_string(compiler, text.c_str(), nullptr) > 0)
    return err("yara compile error: " + (report.empty() ? std::string("compile error") : report));
  YR_RULES* rules = nullptr;
  if (const int rc = yr_compiler_get_rules(compiler, &rules); rc != ERROR_SUCCESS)
    return err("yara compile error: could not build the rule set (error " + std::to_string(rc) + ")");
  return HarnessRuleSet(std::make_shared<const HarnessRules>(rules));
}

std::vector<std::string> scan_bytes_matches(const HarnessRules& rules, std::span<const std::uint8_t> bytes) {
  std::vector<std::string> matched;
  YR_SCANNER* scanner = nullptr;
  if (yr_scanner_create(rules.get(), &scanner) != ERROR_SUCCESS) return {};
  // The scanner keeps the address of matched, which must therefore stay in place until the scan is
  // over.
  yr_scanner_set_callback(scanner, on_scan_message, &matched);
  // Turns off libyara's own handling of memory faults during the scan. Callers must pass bytes
  // that stay readable throughout, such as the buffer of scan_file_matches, and not a mapped file
  // that may shrink.
  yr_scanner_set_flags(scanner, SCAN_FLAGS_NO_TRYCATCH);
  const int rc = yr_scanner_scan_mem(scanner, bytes.data(), bytes.size());
  yr_scanner_destroy(scanner);
  // Matches gathered before a failure are dropped, and the caller sees the same empty list as for
  // no match.
  if (rc != ERROR_SUCCESS) return {};
  return matched;
}

std::vector<std::string> scan_file_matches(const HarnessRules& rules, const fs::path& path) {
  platform::FileInfo info;
  // The limit is inclusive: a file of exactly 1048576 bytes is scanned, one of 1048577 is not.
  if (platform::stat_path(path, info) || !info.regular || info.size > kMaxScanBytes) return {};
  // Read into one buffer of our own (the file is at most 1 MiB), opened
  // without waiting and only for reading; what is read is scanned.
  platform::OpenedFile f = platform::open_for_read(path, platform::ReadWait::NoWait);
  if (!f.ok()) return {};
  // Allocated on the first call and kept for later ones, which saves an allocation per file but
  // ties the function to one caller at a time.
  static std::vector<std::uint8_t> buffer(kMaxScanBytes);
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so reading goes on to the end of the file or a
  // full buffer. A file that grew after the size check is cut at kMaxScanBytes.
  while (got < buffer.size()) {
    std::error_code ec;
    const auto n = platform::read_some(f.fd.get(), std::span<std::uint8_t>(buffer.data() + got, buffer.size() - got), ec);
    if (n < 0) return {};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Only the first got bytes belong to this file. After a 5000-byte file, a 300-byte one leaves
  // old bytes from position 300 on, and they must not be scanned.
  return scan_bytes_matches(rules, std::span<const std::uint8_t>(buffer.data(), got));
}

// ---- the walk ---------------------------------------------------------------

std::string host_os_text() {
  // The build's platform word; the OS variable, else the platform's own name.
  const std::string_view os = platform::build_target().os;
  const std::string fallback = os == "windows" ? "Windows" : os == "linux" ? "Linux" : os == "macos" ? "macOS" : "unknown";
  // On Linux with OS unset this gives "linux Linux".
  return std::string(os) + " " + env_text("OS").value_or(fallback);
}

RootWalk walk_corpus_root(const std::string& root, const HarnessRules& rules, bool budgeted, std::uint64_t remaining) {
  RootWalk walk;
  // Every folder entered in this walk, by identity: a link back to a folder
  // already entered is not walked again.
  std::set<std::pair<std::uint64_t, std::uint64_t>> entered;
  std::vector<fs::path> stack{utf8_path(root)};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    platform::FileId id;
    if (platform::file_id_of_path(folder, id)) {
      ++walk.skipped;
      continue;
    }
    // Both numbers are needed, as an index is unique only within its volume. A folder met again is
    // dropped without counting as skipped.
    if (!entered.insert({id.volume, id.index}).second) continue;
    std::vector<fs::path> files;
    const std::error_code listed =
        platform::list_folder(folder, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
          const fs::path path = folder / e.name;
          platform::EntryKind kind = e.kind;
          // The link's kind is replaced by that of its target, so a linked folder is walked and a
          // linked regular file is scanned.
          if (kind == platform::EntryKind::Link) {
            // A dangling link has no metadata: what it names is Missing, passed over.
            if (platform::kind(path, platform::Links::Followed, kind)) return true;
          }
          if (kind == platform::EntryKind::Folder) {
            stack.push_back(path);
          } else if (kind == platform::EntryKind::Regular) {
            files.push_back(path);
          }
          // A FIFO, socket or device is passed over, not counted.
          return true;
        });
    // A failed listing counts as one skip and the files gathered from it are not scanned.
    // Subfolders already pushed stay on the stack.
    if (listed) {
      ++walk.skipped;
      continue;
    }
    for (const fs::path& file : files) {
      // Tested before each file: with remaining at 2, the walk returns on meeting the third file.
      if (budgeted && walk.files_scanned >= remaining) return walk;
      // Counts the attempt. A file that scan_file_matches turns down, for its size for example, is
      // included and uses up budget.
      ++walk.files_scanned;
      std::vector<std::string> matched = scan_file_matches(rules, file);
      if (matched.empty()) continue;
      // Hashing reads the file again, so it is done only for files with a match. If it fails, the
      // hits are kept with an empty digest.
      auto digest = sha256_file_hex(file);
      const std::string sha = digest.ok() ? std::move(digest).value() : std::string();
      const std::string shown = path_utf8(file);
      for (std::string& rule : matched) walk.hits.push_back({shown, sha, std::move(rule)});
    }
  }
  return walk;
}

RootWalk walk_corpus_roots(const std::vector<std::string>& roots, const HarnessRules& rules,
                           std::optional<std::uint64_t> budget) {
  RootWalk total;
  // Without a budget this 0 has no meaning, and walk_corpus_root is told so through its budgeted
  // argument.
  std::uint64_t remaining = budget.value_or(0);
  for (const std::string& root : roots) {
    // A budget of 0 scans nothing. Roots after this point are not looked at, so missing ones among
    // them do not count as skipped.
    if (budget && remaining == 0) break;
    if (!platform::exists(utf8_path(root), platform::Links::Followed)) {
      ++total.skipped;
      continue;
    }
    RootWalk one = walk_corpus_root(root, rules, budget.has_value(), remaining);
    total.files_scanned += one.files_scanned;
    total.skipped += one.skipped;
    // The budget is shared: with 10 files allowed and 7 scanned in the first root, 3 are left for
    // the next. The min keeps the unsigned value from wrapping below zero.
    if (budget) remaining -= std::min(remaining, one.files_scanned);
    std::move(one.hits.begin(), one.hits.end(), std::back_inserter(total.hits));
  }
  return total;
}

// ---- the run ----------------------------------------------------------------

Result<std::vector<fs::path>> sorted_rule_files(const fs::path& folder) {
  std::vector<fs::path> files;
  if (auto collected = collect_rule_files(folder, files); !collected.ok()) return err(collected.error());
  // A fixed order makes the digest and the joined text independent of the order in which the
  // system lists the folder.
  std::sort(files.begin(), files.end(), path_components_less);
  return files;
}

namespace {

std::uint64_t unix_nanos() {
  const auto d = platform::clock().wall_now().time_since_epoch();
  // A time before the epoch becomes 0, as the cast to unsigned would turn it into a huge number.
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = platform::clock().monotonic_now() - start;
  // Part milliseconds are cut off, so 1.999 ms gives 1.
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Result<std::string> joined_rule_texts(const std::vector<fs::path>& files) {
  std::string joined;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto text = read_file_bounded(files[i], kMaxRuleFileBytes, platform::ReadWait::NoWait);
    if (!text.ok()) return err(text.error());
    // Checked file by file so that the error can name the file at fault.
    if (!is_valid_utf8(text.value())) return err(path_utf8(files[i]) + ": stream did not contain valid UTF-8");
    // The gap keeps a file without a final line break from running into the next one, where a
    // closing // comment would swallow its first line.
    if (i > 0) joined += "\n\n";
    joined += text.value();
  }
  return joined;
}

Result<fs::path> make_work_folder(std::string_view prefix) {
  const fs::path temp = platform::folders().get(platform::KnownFolder::Temp);
  (void)platform::create_directories(temp);
  // The process id separates programs running at once, and the time separates calls within one.
  // Prefix "p-", id 812 and time 5000 give "p-812-5000". The caller has to remove the folder.
  const fs::path dir = temp / utf8_path(std::string(prefix) + std::to_string(platform::process_identity().pid()) + "-" +
                                        std::to_string(unix_nanos()));
  // Exclusive and owner-only: a folder someone else made under this name is
  // never used.
  if (auto made = platform::create_private_dir_exclusive(dir)) return err(made.message());
  return dir;
}

Result<FpHarnessReport> run_harness(const fs::path& rules_dir, const std::vector<std::string>& roots,
                                    std::optional<std::uint64_t> max_files) {
  // 1. Timer.
  const auto started = platform::clock().monotonic_now();
  // 2, 3. The folder and its files.
  if (platform::kind(rules_dir, platform::Links::Followed) != platform::EntryKind::Folder) return err("Rules directory missing: " + path_utf8(rules_dir));
  auto files = sorted_rule_files(rules_dir);
  if (!files.ok()) return err(files.error());
  // 4. The rule-set digest: relative path, then bytes, for every file.
  Sha256 digest;
  for (const fs::path& f : files.value()) {
    auto bytes = read_file_bounded(f, kMaxRuleFileBytes, platform::ReadWait::NoWait);
    if (!bytes.ok()) return err(bytes.error());
    // The path below rules_dir is hashed, not the full one, so the same pack in another place has
    // the same digest while a renamed file changes it.
    digest.update(path_utf8(path_below(rules_dir, f)));
    digest.update(bytes.value());
  }
  FpHarnessReport report;
  report.rule_pack_sha256 = to_hex(digest.finish());
  // 5. Again, as they are now.
  if (platform::kind(rules_dir, platform::Links::Followed) != platform::EntryKind::Folder) {
    return err("Rules directory missing: " + path_utf8(rules_dir));
  }
  files = sorted_rule_files(rules_dir);
  if (!files.ok()) return err(files.error());
  // 6, 7, 8. Texts, joined, compiled into one default namespace.
  auto joined = joined_rule_texts(files.value());
  if (!joined.ok()) return err(joined.error());
  // No files means an empty source, which libyara would accept as a set without rules. This test
  // gives a clear message before that.
  if (files.value().empty()) return err("No .yar rule files found.");
  auto rules = compile_rule_source(joined.value());
  if (!rules.ok()) return err(rules.error());
  // 9. Self-check.
  auto work = make_work_folder("velk-fp-selfcheck-");
  if (!work.ok()) return err(work.error());
  const fs::path marker = work.value() / utf8_path(std::string(kMarkerFileName));
  // A failed write removes the work folder before returning, so it is not left behind.
  if (auto written = atomic_write(marker, kMarkerContent, 0600); !written.ok()) {
    (void)platform::remove_all(work.value());
    return err(written.error());
  }
  FpSelfCheck& check = report.self_check;
  // The EICAR bytes are scanned from memory and never written to disk, while the marker goes
  // through a real file. Together they exercise both scan functions.
  check.eicar_rules = scan_bytes_matches(*rules.value(), eicar_bytes());
  check.benign_rules = scan_file_matches(*rules.value(), marker);
  check.eicar_detected = !check.eicar_rules.empty();
  check.benign_marker_detected = !check.benign_rules.empty();
  check.temp_dir = path_utf8(work.value());
  (void)platform::remove_all(work.value());
  // Both samples must match. Otherwise the run stops before the corpus, where a set that detects
  // nothing would look like one without false positives.
  if (!check.eicar_detected || !check.benign_marker_detected)
    return err(std::string("detection self-check failed: eicar=") + (check.eicar_detected ? "true" : "false") +
               " benign=" + (check.benign_marker_detected ? "true" : "false"));
  // 10. The corpus.
  RootWalk walked = walk_corpus_roots(roots, *rules.value(), max_files);
  // 11. Sorted by path then rule, one per pair.
  std::stable_sort(walked.hits.begin(), walked.hits.end(), [](const FpHit& a, const FpHit& b) {
    // Tuples compare path first and rule second: ("a", "r2") comes before ("b", "r1").
    return std::tie(a.path, a.rule) < std::tie(b.path, b.rule);
  });
  // std::unique removes only neighbours, so it relies on the sort above using the same two fields.
  // Repeats arise when roots overlap, such as an extra root inside C:\Program Files; files_scanned
  // still counts both visits.
  walked.hits.erase(std::unique(walked.hits.begin(), walked.hits.end(),
                                [](const FpHit& a, const FpHit& b) { return a.path == b.path && a.rule == b.rule; }),
                    walked.hits.end());
  // 12, 13. The report.
  report.elapsed_ms = ms_since(started);
  report.host_os = host_os_text();
  report.rules_dir = path_utf8(rules_dir);
  report.started_at = rfc3339_exact(platform::clock().wall_now(), false);
  report.files_scanned = walked.files_scanned;
  report.files_skipped = walked.skipped;
  // The list is stored as given, including roots that were missing or not reached.
  report.roots = roots;
  report.hits = std::move(walked.hits);
  return report;
}

}  // namespace velk::fp_harness

// bench_false_positives [--examples=N] [ROOT...]
//
// Walks ROOT (default /usr/bin, /usr/lib and the Windows folders of the wine
// package where they are installed), takes every regular file that begins
// like an ELF, PE or Mach-O image, and asks the AV-service front for its
// decision as av_evaluate_file does. Prints one row per decision and reason
// class with the number of ELF, wine PE and other PE files and the mean time
// per file, then the totals per decision, and compares the whole pass with
// sha256sum over the same files (both with a warm page cache).
//
// A reason class is the reason text with its numbers and per-file payloads
// left out: "pt-load-unreadable:off=7766016" counts as "pt-load-unreadable",
// "section-unreadable:.bss" keeps its name, "high-entropy section s17
// ent=7.90" reads "high-entropy section s# ent=#.#", and the engine's
// "import:NAME" mentions of network libraries all read "import". Hints that carry no score
// (authenticode-absent, aslr-absent, nx-absent, tls-directory-present, dt:*)
// are left out of the class. --examples=N lists up to N paths per row.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "../common/bench_tree.h"
#include "scanning/av_service/file_evaluation.h"

namespace fs = std::filesystem;
using velk_bench::seconds_since;

namespace {

enum class Kind { None, Elf, WinePe, OtherPe, Macho };

Kind kind_of(const fs::path& p, bool under_wine) {
  std::array<unsigned char, 4> m{};
  std::ifstream in(p, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(m.data()), 4)) return Kind::None;
  if (m[0] == 0x7F && m[1] == 'E' && m[2] == 'L' && m[3] == 'F') return Kind::Elf;
  if (m[0] == 'M' && m[1] == 'Z') return under_wine ? Kind::WinePe : Kind::OtherPe;
  std::uint32_t v = 0;
  std::memcpy(&v, m.data(), 4);
  for (std::uint32_t magic : {0xFEEDFACEu, 0xFEEDFACFu, 0xCEFAEDFEu, 0xCFFAEDFEu, 0xCAFEBABEu, 0xBEBAFECAu}) {
    if (v == magic) return Kind::Macho;
  }
  return Kind::None;
}

bool is_hint(std::string_view token) {
  return token == "authenticode-absent" || token == "aslr-absent" || token == "nx-absent" ||
         token == "tls-directory-present" || token == "code-signature-absent" || token.starts_with("dt:") ||
         token.starts_with("lc:");
}

std::string digits_to_hash(std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    if (digit && !out.empty() && out.back() == '#') continue;
    out.push_back(digit ? '#' : c);
  }
  return out;
}

// One indicator or evidence word without its per-file payload: a number or
// "key=value" payload is dropped, a name is kept up to its next colon, and a
// COFF long name ("/4") keeps its slash only.
std::string token_kind(std::string_view token) {
  const auto colon = token.find(':');
  if (colon == std::string_view::npos) return digits_to_hash(token);
  std::string_view payload = token.substr(colon + 1);
  const std::string head(token.substr(0, colon));
  if (head == "import") return head;  // the engine's network library mentions, whichever they are
  if (payload.empty() || (payload[0] >= '0' && payload[0] <= '9') || payload.find('=') != std::string_view::npos) {
    return head;
  }
  payload = payload.substr(0, payload.find(':'));
  return head + ":" + (payload.starts_with("/") ? digits_to_hash(payload) : std::string(payload));
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto next = s.find(sep, at);
    std::string piece(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    while (!piece.empty() && piece.front() == ' ') piece.erase(piece.begin());
    if (!piece.empty()) out.push_back(std::move(piece));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

std::string kinds_of(const std::vector<std::string>& tokens) {
  std::vector<std::string> kinds;
  for (const auto& t : tokens) {
    if (is_hint(t)) continue;
    std::string k = token_kind(t);
    if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(std::move(k));
  }
  std::string out;
  for (const auto& k : kinds) out += (out.empty() ? "" : ";") + k;
  return out;
}

std::string reason_class(const velk::scanning::FileEvaluation& e) {
  if (e.decision == "allow") return "-";
  if (e.decision == "block") return e.reason + " [" + kinds_of(e.evidence) + "]";
  // "structural:elf inconclusive score=0.75; A;B" and "inconclusive score=0.70; evidence=A;B".
  std::string_view r = e.reason;
  const auto score = r.find("score=");
  if (score == std::string_view::npos) return digits_to_hash(r);
  std::string head(r.substr(0, score));
  while (!head.empty() && head.back() == ' ') head.pop_back();
  std::string_view rest = r.substr(score);
  const auto semi = rest.find(';');
  rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.starts_with("evidence=")) rest.remove_prefix(9);
  return head + " [" + kinds_of(split(rest, ';')) + "]";
}

struct Row {
  std::array<std::size_t, 5> by_kind{};
  std::size_t files = 0;
  double seconds = 0;
  std::vector<std::string> examples;
};

double run_sha256sum(const std::vector<fs::path>& files) {
  const fs::path list = fs::temp_directory_path() / "velk-fp-bench-list.txt";
  {
    std::ofstream out(list);
    for (const auto& f : files) out << f.string() << '\0';
  }
  const std::string cmd = "xargs -0 sha256sum < '" + list.string() + "' > /dev/null 2>&1";
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const double secs = seconds_since(t0);
  std::error_code ec;
  fs::remove(list, ec);
  if (rc != 0) std::fprintf(stderr, "sha256sum reported unreadable files\n");
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t examples = 0;
  std::vector<fs::path> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--examples=")) {
      examples = std::strtoul(argv[i] + 11, nullptr, 10);
    } else {
      roots.emplace_back(a);
    }
  }
  const std::vector<fs::path> wine_roots = {"/usr/lib/x86_64-linux-gnu/wine", "/usr/lib/i386-linux-gnu/wine",
                                            "/usr/lib/wine", "/usr/lib64/wine", "/usr/lib32/wine"};
  if (roots.empty()) {
    roots = {"/usr/bin", "/usr/lib"};
    std::error_code ec;
    for (const auto& w : wine_roots) {
      if (fs::is_directory(w, ec) && !w.string().starts_with("/usr/lib/")) roots.push_back(w);
    }
  }
  const auto under_wine = [&](const fs::path& p) {
    const std::string s = p.string();
    return std::any_of(wine_roots.begin(), wine_roots.end(),
                       [&](const fs::path& w) { return s.starts_with(w.string() + "/"); });
  };

  std::vector<std::pair<fs::path, Kind>> files;
  std::set<fs::path> seen;
  for (const auto& root : roots) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
      const fs::path& p = it->path();
      if (!seen.insert(p).second) continue;
      const Kind k = kind_of(p, under_wine(p));
      if (k != Kind::None) files.emplace_back(p, k);
    }
  }
  std::vector<fs::path> paths;
  std::uint64_t bytes = 0;
  for (const auto& [p, k] : files) {
    paths.push_back(p);
    std::error_code ec;
    bytes += fs::file_size(p, ec);
  }
  std::printf("images: %zu files, %.1f MB under", files.size(), static_cast<double>(bytes) / 1e6);
  for (const auto& r : roots) std::printf(" %s", r.c_str());
  std::printf("\n");
  run_sha256sum(paths);  // warms the page cache for both passes alike

  std::map<std::pair<std::string, std::string>, Row> rows;
  std::map<std::string, Row> totals;
  std::size_t failed = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& [p, k] : files) {
    const auto t = std::chrono::steady_clock::now();
    auto e = velk::scanning::evaluate_file(p.string());
    const double secs = seconds_since(t);
    if (!e) {
      ++failed;
      continue;
    }
    for (Row* row : {&rows[{e->decision, reason_class(*e)}], &totals[e->decision]}) {
      ++row->files;
      ++row->by_kind[static_cast<std::size_t>(k)];
      row->seconds += secs;
      if (row->examples.size() < examples) row->examples.push_back(p.string());
    }
  }
  const double all = seconds_since(t0);
  const double sha = run_sha256sum(paths);

  std::vector<std::pair<std::pair<std::string, std::string>, Row>> sorted(rows.begin(), rows.end());
  const auto rank = [](const std::string& d) { return d == "block" ? 0 : d == "unknown" ? 1 : 2; };
  std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
    if (rank(a.first.first) != rank(b.first.first)) return rank(a.first.first) < rank(b.first.first);
    return a.second.files > b.second.files;
  });
  const auto line = [](const std::string& decision, const Row& r, const std::string& reason) {
    std::printf("%-8s %6zu %6zu %6zu %6zu %6zu %9.2f  %s\n", decision.c_str(), r.files, r.by_kind[1], r.by_kind[2],
                r.by_kind[3], r.by_kind[4], 1000.0 * r.seconds / static_cast<double>(std::max<std::size_t>(r.files, 1)),
                reason.c_str());
  };
  std::printf("\n%-8s %6s %6s %6s %6s %6s %9s  %s\n", "decision", "files", "ELF", "winePE", "PE", "MachO", "ms/file",
              "reason");
  for (const auto& [key, r] : sorted) {
    line(key.first, r, key.second);
    for (const auto& ex : r.examples) std::printf("%60s %s\n", "", ex.c_str());
  }
  std::printf("\n");
  for (const std::string d : {"block", "unknown", "allow"}) {
    if (totals.contains(d)) line(d, totals[d], "(all reasons)");
  }
  if (failed != 0) std::printf("not evaluated: %zu\n", failed);
  const double n = static_cast<double>(std::max<std::size_t>(files.size(), 1));
  std::printf("\ndecision pass: %.2f s, %.2f ms/file; sha256sum over the same files: %.2f s, %.2f ms/file (%.2fx)\n", all,
              1000.0 * all / n, sha, 1000.0 * sha / n, sha > 0 ? all / sha : 0.0);
  return 0;
}

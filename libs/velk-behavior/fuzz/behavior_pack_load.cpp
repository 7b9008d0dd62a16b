// Fuzz entry: the behaviour pack reader on any text. It either builds an
// engine that keeps every promise of the checks, or refuses with a text that
// begins "rules rejected: ".
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include <fake_clock.h>
#include <fake_random.h>

#include "velk/base/text.h"
#include "velk/behavior/pack.h"

namespace {

// Looks at ASCII letters only, so bytes of other scripts pass, as does an empty list. With slashes
// set, a backslash fails as well.
bool lower_case(const std::vector<std::string>& list, bool slashes) {
  for (const std::string& s : list) {
    for (char c : s) {
      if ((c >= 'A' && c <= 'Z') || (slashes && c == '\\')) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::behavior;
  static velk::platform::testing::FakeRandom random;
  static velk::platform::testing::FakeClock clock;
  velk::platform::ScopedOverride<velk::platform::Random> use_random(random);
  velk::platform::ScopedOverride<velk::platform::Clock> use_clock(clock);

  // The bytes are not copied and have no terminating zero; the size alone marks the end.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto engine = behavior_pack_load(text);
  if (!engine) {
    const std::string& e = engine.error();
    // The message has to be valid UTF-8 even when the input is not.
    if (!e.starts_with(kRulesRejected) || !velk::is_valid_utf8(e)) std::abort();
    return 0;
  }
  const BehaviorEngine& eng = *engine;
  // The longest window allowed is one hour in milliseconds.
  if (eng.rules.empty() || eng.window_ms == 0 || eng.window_ms > 3'600'000) std::abort();
  if (eng.max_events == 0 || eng.max_events > 65'536 || eng.max_nodes == 0 || eng.max_nodes > 65'536) std::abort();
  std::set<std::string> ids;
  for (const CompiledRule& r : eng.rules) {
    // The insert reports false for an id already in the set, so this catches duplicates too.
    if (r.id.empty() || r.id.size() > 64 || !ids.insert(r.id).second) std::abort();
    if (r.explanation.empty() || r.min_hits == 0 || r.points == 0 || r.points > 100) std::abort();
    // An absent threshold is fine; one that is present must be a finite number from 0 to 8.
    if (r.entropy_gte && !(std::isfinite(*r.entropy_gte) && *r.entropy_gte >= 0 && *r.entropy_gte <= 8)) std::abort();
    for (const std::string& k : r.kinds) {
      if (!kind_from_word(k)) std::abort();
    }
    // Path fragments must be free of backslashes too; the other lists are checked for case alone.
    if (!lower_case(r.path_contains_any, true) || !lower_case(r.actor_image_any, false) ||
        !lower_case(r.cmdline_flag_any, false) || !lower_case(r.access_any, false)) {
      std::abort();
    }
  }
  if (!lower_case(eng.allow.protected_path_prefixes, false) || !lower_case(eng.allow.vendor_images, false)) {
    std::abort();
  }
  return 0;
}

#pragma once
// One file through four engines (the bridge's service core, the fileless
// script audit, the shell guard, the memory guard over this process),
// combined fail-closed: execution only when every engine allows and none
// could not answer.

#include <cstdint>
#include <string>
#include <tuple>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::bridge {

// The most of a file the script audit is given (the engine's file limit).
inline constexpr std::uint64_t kCorrelationReadLimit = 67108864;

struct CrossEngineAnswer {
  std::string path;
  std::string serviceCore;
  std::string script;
  std::string shell;
  std::string memory;
  bool combinedMayExecute = false;
  bool incomplete = false;
  std::string statement;
};

struct EngineWords {
  std::string serviceCore;
  bool serviceMayExecute = false;
  std::string script;
  std::string shell;
  std::string memory;
};
// The fail-closed combination of the engines' words.
CrossEngineAnswer combine_engine_words(const std::string& path, const EngineWords& w);

// Error: only the bridge scan's.
Result<CrossEngineAnswer> cross_engine_correlate(const std::string& path);

}  // namespace velk::bridge

template <>
struct velk::json::RecordShape<velk::bridge::CrossEngineAnswer> {
  using T = velk::bridge::CrossEngineAnswer;
  static constexpr std::string_view name = "CrossEngineAnswer";
  static constexpr auto fields =
      std::tuple{field("path", &T::path),
                 field("serviceCore", &T::serviceCore),
                 field("script", &T::script),
                 field("shell", &T::shell),
                 field("memory", &T::memory),
                 field("combinedMayExecute", &T::combinedMayExecute),
                 field("incomplete", &T::incomplete),
                 field("statement", &T::statement)};
};

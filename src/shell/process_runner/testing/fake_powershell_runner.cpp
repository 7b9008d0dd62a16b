/*
 * Stands in for PowerShell in tests by matching each script against canned replies instead of
 * starting a process. A run builds the envelope, records the call, picks a reply by id, then by
 * marker, then the fallback, and passes it through canned_result and interpret_powershell_output.
 * One mutex guards the rules, the fallback and the call record, so setup and runs may come from
 * different threads.
 */
#include "shell/process_runner/testing/fake_powershell_runner.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>

#include "velk/base/json/parse.h"

namespace velk::testing {

std::string powershell_script_id(std::string_view script) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(script.data()), script.size());
  std::string hex;
  // Eight bytes at two digits each give the 16 characters.
  for (std::size_t i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

void FakePowerShellRunner::on_script_id(std::string id, CannedRun reply) {
  std::lock_guard lock(mutex_);
  by_id_.emplace_back(std::move(id), std::move(reply));
}

void FakePowerShellRunner::on_script_containing(std::string marker, CannedRun reply) {
  std::lock_guard lock(mutex_);
  by_marker_.emplace_back(std::move(marker), std::move(reply));
}

void FakePowerShellRunner::otherwise(CannedRun reply) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(reply);
}

Result<JsonValue> FakePowerShellRunner::run(std::string_view script, const std::vector<ScriptArg>& args,
                                            std::uint64_t timeout_secs) {
  std::lock_guard lock(mutex_);
  PowerShellCall call{std::string(script), powershell_script_id(script), args, timeout_secs, {}};
  auto full = powershell_full_script(script, args);
  if (full) call.full_script = *full;
  // Recorded before the refusal is returned, so a call with a bad parameter name still appears in
  // calls(), with an empty full_script.
  calls_.push_back(call);
  if (!full) return Err{std::move(full).error()};

  const CannedRun* match = nullptr;
  for (const auto& [id, reply] : by_id_) {
    // The first entry wins, so registering the same id twice leaves the earlier reply in force.
    if (id == call.script_id) {
      match = &reply;
      break;
    }
  }
  if (!match) {
    for (const auto& [marker, reply] : by_marker_) {
      if (script.find(marker) != std::string_view::npos) {
        match = &reply;
        break;
      }
    }
  }
  if (!match && fallback_) match = &*fallback_;
  if (!match) {
    return err(fmt::format("failed to execute {}: No such file or directory (os error 2)", powershell_exe_path()));
  }
  auto output = canned_result(*match, timeout_secs);
  if (!output) return Err{std::move(output).error()};
  return interpret_powershell_output(*output);
}

std::vector<PowerShellCall> FakePowerShellRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

Result<JsonValue> script_answer_of(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return err("test answer is not JSON: " + std::string(text));
  return std::move(*v);
}

}  // namespace velk::testing

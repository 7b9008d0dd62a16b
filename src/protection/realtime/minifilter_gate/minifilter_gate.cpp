#include "protection/realtime/minifilter_gate/minifilter_gate.h"

#include <filesystem>
#include <system_error>
#include <variant>
#include <vector>

#include "protection/resident/gate_port.h"
#include "scanning/av_criteria/respond.h"
#include "scanning/rules/rules.h"
#include "velk/platform/preexec_port.h"

namespace velk {
namespace fs = std::filesystem;

std::atomic<bool>& preexec_gate_connected() { return gate_port_connected(); }

namespace {

constexpr std::uint8_t kRespondScanMode = 3;

// A file that exists and may be judged: a rule match denies; otherwise the
// engine decides and only a clean verdict lets the program start.
bool known_clean(const fs::path& path) {
  auto hits = scan_content(path, kRespondScanMode);
  if (hits.ok() && !hits.value().empty()) return false;
  auto outcome = detection_engine().scan(path);
  return outcome.ok() && std::holds_alternative<ScanClean>(outcome.value());
}

}  // namespace

GateAnswer decide_preexec(std::string_view path) {
  using preexec::Decision;
  if (path.empty()) return GateAnswer{Decision::Allow, false};
  if (is_under_windows_root(path)) return GateAnswer{Decision::Allow, true};
  const fs::path p{std::string(path)};
  std::error_code ec;
  if (is_system_or_forbidden_path(p) || !fs::is_regular_file(p, ec)) return GateAnswer{Decision::Allow, false};
  if (known_clean(p)) return GateAnswer{Decision::Allow, false};
  return GateAnswer{Decision::Deny, false};
}

void run_preexec_gate() {
  std::atomic<bool>& connected = preexec_gate_connected();
  auto connection = platform::preexec_port().connect(preexec::kPortName);
  if (!connection.ok()) {
    connected.store(false);
    return;
  }
  connected.store(true);
  std::vector<std::uint8_t> buffer(preexec::kMessageBufferSize);
  for (;;) {
    if (!connection.value()->get_message(buffer).ok()) {
      connected.store(false);
      return;
    }
    const auto decoded = preexec::decode_preexec_request(buffer);
    const auto* request = std::get_if<preexec::PreExecRequest>(&decoded);
    if (request == nullptr) continue;
    (void)windows_roots();
    const GateAnswer answer = decide_preexec(request->path);
    const bool protected_path = is_under_windows_root(request->path);
    const auto reply = preexec::reply_message(request->message_id,
                                              preexec::encode_preexec_reply(answer.decision, protected_path));
    connection.value()->reply(reply);
  }
}

}  // namespace velk

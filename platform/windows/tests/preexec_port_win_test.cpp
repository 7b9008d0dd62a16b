// The pre-execution port on Windows: without a minifilter driver listening
// (or without fltLib.dll at all) connecting fails, so the gate stays off.
#include <gtest/gtest.h>

#include <variant>

#include "velk/platform/preexec_port.h"
#include "velk/preexec/protocol.h"
#include "velk/preexec/request_bytes.h"

namespace velk::platform {
namespace {

TEST(PreExecPortWin, ConnectingWithoutADriverFails) {
  auto connection = preexec_port().connect(preexec::kPortName);
  ASSERT_FALSE(connection.ok());
  EXPECT_FALSE(connection.error().empty());
  // Twice in one process: loading the library again changes nothing.
  EXPECT_FALSE(preexec_port().connect(preexec::kPortName).ok());
}

TEST(PreExecPortWin, ProtocolIsTheSameInThisBuild) {
  preexec::RequestFields f;
  f.message_id = 9;
  f.path = u"C:\\Windows\\System32\\x.exe";
  const auto decoded = preexec::decode_preexec_request(preexec::request_bytes(f));
  ASSERT_TRUE(std::holds_alternative<preexec::PreExecRequest>(decoded));
  EXPECT_EQ(std::get<preexec::PreExecRequest>(decoded).path, "C:\\Windows\\System32\\x.exe");
}

}  // namespace
}  // namespace velk::platform

// The port client's request and reply layouts and its protected-path policy.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "velk/preexec/policy.h"
#include "velk/preexec/protocol.h"
#include "velk/preexec/request_bytes.h"

namespace velk::preexec {
namespace {

using K = ProtocolErrorKind;

// Starts from a valid default request and applies `edit`, so a table row names only the fields it
// changes. The path is a view: its characters must live until request_bytes has copied them.
template <class Edit>
RequestFields fields(Edit edit) {
  RequestFields f;
  edit(f);
  return f;
}

// EXPECT_TRUE does not stop the test, so a buffer that decodes after all yields a default error
// here instead of making std::get throw.
PreExecProtocolError error_of(const std::vector<std::uint8_t>& b) {
  auto r = decode_preexec_request(b);
  EXPECT_TRUE(std::holds_alternative<PreExecProtocolError>(r));
  return std::holds_alternative<PreExecProtocolError>(r) ? std::get<PreExecProtocolError>(r) : PreExecProtocolError{};
}

TEST(PreExecProtocol, DecodesIdOpAndPathWithLoneSurrogatesReplaced) {
  // 0xD800 is followed by "x" and 0xDC00 has no high surrogate before it, so neither forms a pair.
  const char16_t path[] = {u'C', u':', u'\\', 0xD800, u'x', 0xDC00};
  auto b = request_bytes(fields([&](RequestFields& f) {
    f.message_id = 0x1122334455667788ULL;
    f.op = 3;
    // The length is given because the array has no terminator.
    f.path = {path, 6};
  }));
  auto r = decode_preexec_request(b);
  ASSERT_TRUE(std::holds_alternative<PreExecRequest>(r));
  const auto& req = std::get<PreExecRequest>(r);
  EXPECT_EQ(req.message_id, 0x1122334455667788ULL);
  EXPECT_EQ(req.op, 3);
  // Each lone surrogate becomes the three bytes EF BF BD.
  EXPECT_EQ(req.path, "C:\\\xEF\xBF\xBDx\xEF\xBF\xBD");
  // An empty path decodes as empty text.
  auto empty = decode_preexec_request(request_bytes(RequestFields{}));
  ASSERT_TRUE(std::holds_alternative<PreExecRequest>(empty));
  EXPECT_EQ(std::get<PreExecRequest>(empty).path, "");
}

TEST(PreExecProtocol, ChecksRunInOrderAndCarryTheValueRead) {
  struct Case {
    RequestFields fields;
    PreExecProtocolError want;
  };
  // The first rows break several fields at once, so the error returned shows which check runs
  // first. 2049 is both odd and over the limit and must come back as odd; 2050 is the first even
  // value above 2,048.
  const Case cases[] = {
      {fields([](RequestFields& f) { f.magic = 0x41414141, f.version = 2, f.op = 0; }), {K::BadMagic, 0x41414141}},
      {fields([](RequestFields& f) { f.version = 2, f.op = 0; }), {K::BadVersion, 2}},
      {fields([](RequestFields& f) { f.op = 0; }), {K::UnknownOp, 0}},
      {fields([](RequestFields& f) { f.op = 4; }), {K::UnknownOp, 4}},
      {fields([](RequestFields& f) { f.path_bytes = 3; }), {K::OddPathBytes, 3}},
      {fields([](RequestFields& f) { f.path_bytes = 2049; }), {K::OddPathBytes, 2049}},
      {fields([](RequestFields& f) { f.path_bytes = 2050; }), {K::PathTooLong, 2050}},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(request_bytes(c.fields)), c.want);
  // A buffer whose payload is shorter than the fixed part, and a path that
  // runs past the buffer.
  EXPECT_EQ(error_of(std::vector<std::uint8_t>(43, 0)), (PreExecProtocolError{K::Truncated, 0}));
  // path_bytes claims 100 bytes although the path is empty, which leaves the buffer's length as
  // the deciding factor.
  auto b = request_bytes(fields([](RequestFields& f) { f.path_bytes = 100; }));
  // 142 bytes in all, two short of the claimed path.
  b.resize(kPathOffset + 98);
  EXPECT_EQ(error_of(b), (PreExecProtocolError{K::Truncated, 0}));
  // At 144 bytes the path ends exactly at the buffer's end, which is accepted.
  b.resize(kPathOffset + 100);
  EXPECT_TRUE(std::holds_alternative<PreExecRequest>(decode_preexec_request(b)));
}

TEST(PreExecProtocol, RepliesCarryDecisionFlagsAndTheMessageId) {
  struct Case {
    Decision decision;
    bool protected_path;
    PreExecReply want;
  };
  // The last row passes protected_path with a denial and expects flags 0: the protected flag goes
  // with an allow only.
  for (const Case& c : {Case{Decision::Allow, false, {Decision::Allow, 1, 0}},
                        Case{Decision::Allow, true, {Decision::Allow, 9, 0}},
                        Case{Decision::Deny, true, {Decision::Deny, 0, 1}}}) {
    const auto payload = encode_preexec_reply(c.decision, c.protected_path);
    auto r = decode_preexec_reply(payload);
    ASSERT_TRUE(std::holds_alternative<PreExecReply>(r));
    EXPECT_EQ(std::get<PreExecReply>(r), c.want);
    // Looks at the raw bytes, since a round trip alone would also pass if encoder and decoder
    // shared the same wrong byte order.
    EXPECT_EQ(std::string(payload.begin(), payload.begin() + 4), "VELK");
  }
  const auto msg = reply_message(0x0102030405060708ULL, encode_preexec_reply(Decision::Deny, false));
  ASSERT_EQ(msg.size(), 32u);
  // Status and padding.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(msg[static_cast<std::size_t>(i)], 0);
  // The id is little-endian: its lowest byte 08 comes first and its highest, 01, last.
  EXPECT_EQ(msg[8], 0x08);
  EXPECT_EQ(msg[15], 0x01);
  auto bad = encode_preexec_reply(Decision::Allow, false);
  // Byte 6 is the low byte of the decision, so it now reads 3, outside 1 and 2.
  bad[6] = 3;
  EXPECT_EQ(std::get<PreExecProtocolError>(decode_preexec_reply(bad)), (PreExecProtocolError{K::UnknownDecision, 3}));
}

TEST(PreExecPolicy, ProtectedPaths) {
  const std::vector<std::string> none;
  // Both lists cover C:\Windows, one through the default for an empty list, so each row below must
  // give the same answer with either.
  const std::vector<std::string> roots = {"C:\\Windows", "\\Device\\HarddiskVolume3\\Windows"};
  struct Case {
    std::string_view path;
    bool want;
  };
  // The false rows include the bare System32 folder, a "~" short name, dot components, UNC forms
  // and another drive.
  const Case cases[] = {
      {"C:\\Windows\\System32\\x.exe", true},
      {"\\??\\c:\\windows\\system32\\x.exe", true},
      {"\\\\?\\C:\\WINDOWS\\SysWOW64\\a\\b.dll", true},
      {"c:/windows/winsxs/x.dll", true},
      {"\\GLOBAL??\\C:\\Windows\\Servicing\\x", true},
      {"\\SystemRoot\\System32\\drivers\\x.sys", true},
      {"C:\\Windows\\explorer.exe", true},
      {"C:\\Windows\\notepad.exe", false},
      {"C:\\Windows\\Temp\\x.exe", false},
      {"C:\\Windows\\System32", false},
      {"C:\\Windows", false},
      {"C:\\PROGRA~1\\Windows\\System32\\x.exe", false},
      {"C:\\Windows\\System32\\..\\x.exe", false},
      {"C:\\Windows\\.\\System32\\x.exe", false},
      {"\\\\server\\share\\Windows\\System32\\x.exe", false},
      {"\\\\?\\UNC\\server\\share\\x.exe", false},
      {"\\\\.\\UNC\\server\\share\\x.exe", false},
      {"D:\\Windows\\System32\\x.exe", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protected_under_roots(c.path, none), c.want) << c.path;
    EXPECT_EQ(protected_under_roots(c.path, roots), c.want) << c.path;
  }
  // The device form of the root.
  EXPECT_TRUE(protected_under_roots("\\Device\\HarddiskVolume3\\Windows\\System32\\x.exe", roots));
  // With the default root alone, "Device" is compared with "C:" and fails.
  EXPECT_FALSE(protected_under_roots("\\Device\\HarddiskVolume3\\Windows\\System32\\x.exe", none));
  // Another system folder: C:\Windows no longer counts, \SystemRoot still does.
  const std::vector<std::string> elsewhere = {"D:\\WinNT"};
  // A list that is not empty replaces the default root instead of adding to it.
  EXPECT_FALSE(protected_under_roots("C:\\Windows\\System32\\x.exe", elsewhere));
  EXPECT_TRUE(protected_under_roots("D:\\winnt\\system32\\x.exe", elsewhere));
  EXPECT_TRUE(protected_under_roots("\\SystemRoot\\System32\\x.exe", elsewhere));
}

TEST(PreExecPolicy, SplittingLimits) {
  std::string deep = "C:";
  // "C:" and 63 folders make exactly 64 components; one more is refused.
  for (int i = 0; i < 63; ++i) deep += "\\d";
  EXPECT_EQ(split_policy_path(deep)->size(), 64u);
  EXPECT_FALSE(split_policy_path(deep + "\\d"));
  // Three characters plus 4,093 reach the limit of 4,096; the next line goes one over.
  EXPECT_TRUE(split_policy_path("C:\\" + std::string(4093, 'a')));
  EXPECT_FALSE(split_policy_path("C:\\" + std::string(4094, 'a')));
  // Characters are counted, not bytes.
  std::string wide = "C:\\";
  // 4,003 characters but 8,003 bytes, so counting bytes would refuse this path.
  for (int i = 0; i < 4000; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(split_policy_path(wide));
  // Nothing is left once the prefix is stripped.
  EXPECT_FALSE(split_policy_path("\\\\?\\"));
  // Two bare backslashes already count as UNC.
  EXPECT_FALSE(split_policy_path("\\\\"));
  // Doubled and trailing separators produce empty components, which are skipped.
  EXPECT_EQ(*split_policy_path("C://a//b/"), (std::vector<std::string_view>{"C:", "a", "b"}));
}

}  // namespace
}  // namespace velk::preexec

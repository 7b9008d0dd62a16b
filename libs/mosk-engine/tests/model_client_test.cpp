/*
 * Drives the model client from request bytes to parsed answer, in three layers. Most client tests
 * talk to a canned TCP server on a local port, which scripts the reply bytes and their timing and
 * records the requests it received. One test swaps in a fake TCP client to see the address,
 * time-out and reply limit the client asks for. The ModelReply tests skip the network and feed raw
 * text straight to the reply decoder and the JSON reader. Failures are compared as a kind plus an
 * exact message, so both are part of the contract.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_tcp_client.h"
#include "velk/mosk/model_client.h"
#include "velk/testing/canned_tcp_server.h"

namespace velk::mosk {
namespace {

using namespace std::chrono_literals;
using velk::testing::CannedPiece;
using velk::testing::CannedScript;
using velk::testing::CannedTcpServer;
using Kind = ModelError::Kind;

// Builds a client for the test server's port with the default time-out of 3000 ms. The check is
// EXPECT because ASSERT cannot be used in a function that returns a value.
ModelClient client_on(std::uint16_t port, std::string model = "tiny") {
  auto record = make_model_backend("127.0.0.1:" + std::to_string(port), std::move(model));
  EXPECT_TRUE(record.ok());
  return ModelClient(std::move(record).value());
}

// One piece, sent at once and not repeated. Several callers give no Content-Length, so in those
// replies the end of the connection marks the end of the body.
CannedScript reply(std::string bytes) {
  return CannedScript{.pieces = {CannedPiece{.bytes = std::move(bytes), .delay = 0ms}}, .repeat_last = false,
                      .close_without_reply = false};
}

// A failed EXPECT does not stop the function, so the second line still has to cope with a
// successful result: it returns a default ModelError instead of asking a good result for its
// error.
ModelError error_of(const ModelResult<std::string>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? ModelError{} : r.error();
}

TEST(ModelClient, GenerateSendsTheFixedRequestAndReturnsTheResponse) {
  CannedTcpServer server(reply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
                               "{\"model\":\"tiny\",\"response\":\"WRITE_FILE DOCUMENT_FILE EXIT\",\"done\":true}"));
  ModelClient client = client_on(server.port());
  const std::vector<std::string> tokens = {"SHELL_PROCESS", "START", "UNVERIFIED_BINARY"};
  const auto out = client.model_generate(tokens);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, "WRITE_FILE DOCUMENT_FILE EXIT");

  // The whole body is pinned byte for byte: key order, the tokens joined by single spaces, and the
  // fixed options. The doubled backslashes put the two characters \n on the wire, as JSON needs
  // for a line break inside a string.
  const std::string body =
      "{\"model\":\"tiny\",\"prompt\":\"You predict the next step of a closed-vocabulary system-behaviour "
      "sentence. Reply with the next 3 tokens only, separated by spaces. No explanation.\\nSentence: "
      "SHELL_PROCESS START UNVERIFIED_BINARY\\nNext:\",\"stream\":false,\"keep_alive\":\"1m\","
      "\"options\":{\"temperature\":0,\"num_predict\":16,\"num_thread\":2}}";
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(server.requests().size(), 1u);
  // The port differs from run to run, so the Host header and the Content-Length are worked out
  // here rather than written as constants.
  EXPECT_EQ(server.requests()[0], "POST /api/generate HTTP/1.1\r\nHost: " + host +
                                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

TEST(ModelClient, ListSendsTheHeadersWithAnEmptyBody) {
  // The list of models is empty and does not name "tiny", yet model_list answers true: a good
  // reply is enough, whether or not the model is installed.
  CannedTcpServer server(reply("HTTP/1.1 200 OK\r\n\r\n{\"models\":[]}"));
  ModelClient client = client_on(server.port());
  EXPECT_TRUE(client.model_list());
  EXPECT_EQ(client.model_id(), "tiny");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                      "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
                                      "Connection: close\r\n\r\n");
}

TEST(ModelClient, ChunkedReplyIsDecoded) {
  // The first chunk holds 8 bytes and the second 9, and the split falls inside the key "response".
  // The chunks must therefore be joined before the JSON is parsed. The ";x=1" after the second
  // size is a chunk extension and is skipped.
  CannedTcpServer server(reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "8\r\n{\"respon\r\n9;x=1\r\nse\":\"ok\"}\r\n0\r\n\r\n"));
  ModelClient client = client_on(server.port());
  const auto out = client.model_generate({});
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, "ok");
}

TEST(ModelClient, NotFoundAndEarlyCloseAreRefused) {
  {
    CannedTcpServer server(reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    ModelClient client = client_on(server.port());
    // A status other than 200 counts as Unreachable even though the server answered, and the
    // message quotes the status line in lower case.
    EXPECT_EQ(error_of(client.model_generate({})),
              (ModelError{.kind = Kind::Unreachable, .message = "status line: http/1.1 404 not found"}));
    EXPECT_FALSE(client.model_list());
  }
  // A connection closed without a byte leaves an empty reply. That has no blank line after the
  // headers, so it is a BadReply and not Unreachable.
  CannedTcpServer closing(CannedScript{.pieces = {}, .repeat_last = false, .close_without_reply = true});
  ModelClient client = client_on(closing.port());
  EXPECT_EQ(error_of(client.model_generate({})), (ModelError{.kind = Kind::BadReply, .message = "no header end"}));
}

TEST(ModelClient, NoListenerMeansListIsFalseWithinTheTimeOut) {
  ModelClient client = client_on(CannedTcpServer::unused_port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.model_list());
  EXPECT_EQ(error_of(client.model_generate({})).kind, Kind::Unreachable);
  // The bound covers both calls together. It is little more than one 3000 ms time-out, so two
  // calls that each waited out their full time would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
}

TEST(ModelClient, ATricklingServerIsCutOffAtTheTimeOut) {
  // One byte arrives each second, so no single wait reaches 3000 ms. A time-out restarted at every
  // read would never fire; only a limit on the whole exchange ends this call.
  CannedTcpServer server(CannedScript{.pieces = {CannedPiece{.bytes = "H", .delay = 1000ms}}, .repeat_last = true,
                                      .close_without_reply = false});
  ModelClient client = client_on(server.port());
  const auto start = std::chrono::steady_clock::now();
  const ModelError e = error_of(client.model_generate({}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e, (ModelError{.kind = Kind::Unreachable, .message = "receive timed out"}));
  // The lower bound leaves 100 ms of slack under the 3000 ms time-out for clock differences; the
  // upper one allows for a slow machine.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
}

TEST(ModelClient, AnEndlessBodyStopsAtTheCap) {
  // The headers give no length and the 64 KiB piece repeats without end, so the client itself has
  // to stop reading once the cap is passed.
  CannedTcpServer server(CannedScript{
      .pieces = {CannedPiece{.bytes = "HTTP/1.1 200 OK\r\n\r\n", .delay = 0ms},
                 CannedPiece{.bytes = std::string(65536, 'a'), .delay = 0ms}},
      .repeat_last = true,
      .close_without_reply = false});
  ModelClient client = client_on(server.port());
  EXPECT_EQ(error_of(client.model_generate({})), (ModelError{.kind = Kind::BadReply, .message = "reply too large"}));
}

TEST(ModelClient, LocalhostMeansTheLoopbackAddressAndTheCapIsAsked) {
  velk::platform::testing::FakeTcpClient tcp;
  tcp.answer("127.0.0.1:11434", "HTTP/1.1 200 OK\r\n\r\n{\"response\":\"EXIT\"}");
  velk::platform::ScopedOverride<velk::platform::TcpClient> use(tcp);
  auto record = make_model_backend("localhost:11434", "m", 1500ms);
  ASSERT_TRUE(record.ok());
  ModelClient client(std::move(record).value());
  EXPECT_EQ(client.model_generate({}).value(), "EXIT");
  const auto exchanges = tcp.exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  const auto& sent = exchanges[0];
  EXPECT_EQ(sent.address, "127.0.0.1");
  EXPECT_EQ(sent.port, 11434);
  EXPECT_EQ(sent.timeout, 1500ms);
  // The limit handed to the TCP layer leaves room for headers on top of the body cap, so that a
  // body of the full permitted size is not cut short by its own headers.
  EXPECT_EQ(sent.reply_limit, kModelReplyBodyCap + kModelReplyHeaderAllowance);
  EXPECT_TRUE(sent.request.starts_with("POST /api/generate HTTP/1.1\r\nHost: localhost:11434\r\n"));

  // The same client is used again after a success. The transport's text must come through
  // unchanged as the message, with kind Unreachable.
  tcp.fail("127.0.0.1:11434", "connection timed out");
  EXPECT_EQ(client.model_generate({}).error(),
            (ModelError{.kind = Kind::Unreachable, .message = "connection timed out"}));
}

TEST(ModelReply, RawRepliesGiveTheirBodyOrError) {
  struct Case {
    std::string reply;
    // Compared in refused rows only; accepted rows carry BadReply as a filler.
    Kind kind;
    std::string text;  // the body when ok, else the error message
    bool ok;
  };
  // One byte over the cap, the smallest body that must be refused for its size.
  const std::string big(kModelReplyBodyCap + 1, 'a');
  // The status rows show that 200 must be the whole second word: "500 Server 200" and "2000" both
  // fail. Chunk sizes are hexadecimal: " +A " reads as 10 and matches ten digits, while "10" means
  // 16 and finds only four bytes. The long run of ones does not fit in 64 bits and fails as a
  // size; the run of f digits does fit and fails later as a short chunk. Data that ends without a
  // zero chunk gives "chunk header", but text after the zero chunk is ignored.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\nbody", Kind::BadReply, "body", true},
      {"HTTP/1.1 200\r\n\r\n", Kind::BadReply, "", true},
      {"HTTP/1.1 500 Server 200\r\n\r\nx", Kind::Unreachable, "status line: http/1.1 500 server 200", false},
      {"HTTP/1.1 2000 OK\r\n\r\nx", Kind::Unreachable, "status line: http/1.1 2000 ok", false},
      {"HTTP/1.1 404 Not Found\r\nX: y\r\n\r\n", Kind::Unreachable, "status line: http/1.1 404 not found", false},
      {"HTTP/1.1 200 OK\r\n", Kind::BadReply, "no header end", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\ntrailer", Kind::BadReply,
       "hello", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n +A \r\n0123456789\r\n0\r\n", Kind::BadReply,
       "0123456789", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", Kind::BadReply, "chunk size", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11111111111111111\r\n", Kind::BadReply, "chunk size",
       false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabcd", Kind::BadReply, "short chunk", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab", Kind::BadReply, "short chunk",
       false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", Kind::BadReply, "chunk header", false},
      {"HTTP/1.1 200 OK\r\n\r\n\xff\xfe", Kind::BadReply, "not utf-8", false},
      {"HTTP/1.1 200 OK\r\n\r\n" + big, Kind::BadReply, "reply too large", false},
  };
  for (const Case& c : cases) {
    const auto r = model_http_reply_body(c.reply);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.reply.substr(0, 60) << " -> " << r.error().message;
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r.ok()) << c.reply.substr(0, 60);
      EXPECT_EQ(r.error(), (ModelError{.kind = c.kind, .message = c.text})) << c.reply.substr(0, 60);
    }
  }
}

TEST(ModelReply, GenerateTakesTheResponseString) {
  EXPECT_EQ(model_generate_response("{\"response\":\"A B\"}").value(), "A B");
  // A missing field, a field that is not a string, and an array that merely contains the word all
  // give the same message.
  EXPECT_EQ(model_generate_response("{\"done\":true}").error(),
            (ModelError{.kind = Kind::BadReply, .message = "no response field"}));
  EXPECT_EQ(model_generate_response("{\"response\":3}").error().message, "no response field");
  EXPECT_EQ(model_generate_response("[\"response\"]").error().message, "no response field");
  const auto not_json = model_generate_response("not json");
  ASSERT_FALSE(not_json.ok());
  EXPECT_EQ(not_json.error().kind, Kind::BadReply);
  // The text comes from parsing and is not pinned; it only has to say something.
  EXPECT_NE(not_json.error().message, "");
  EXPECT_EQ(model_prompt({}), std::string(kModelPromptHead) + "\nNext:");
}

}  // namespace
}  // namespace velk::mosk

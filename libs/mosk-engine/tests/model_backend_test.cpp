/*
 * Checks how a model endpoint string is accepted or refused, and when the environment yields a
 * back-end record. The table test calls make_model_backend directly and compares the stored
 * endpoint and default time-out, or the exact refusal text. The second test goes through
 * model_backend_from_environment, overriding the variable for one block at a time so that no
 * setting reaches the next block.
 */
#include <gtest/gtest.h>

#include <string>

#include "velk/mosk/model_backend.h"
#include "velk/testing/scoped_env.h"

namespace velk::mosk {
namespace {

TEST(ModelBackend, EndpointChecksAnswerTheirTexts) {
  struct Case {
    const char* endpoint;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"127.0.0.1:11434", nullptr},
      {"127.8.9.10:1", nullptr},
      {"localhost:65535", nullptr},
      {"[::1]:11434", nullptr},
      {"http://127.0.0.1:11434", "endpoint must be host:port only"},
      {"user@127.0.0.1:11434", "endpoint must be host:port only"},
      {"127.0.0.1:11434/api", "endpoint must be host:port only"},
      {"127.0.0.1", "endpoint needs a port"},
      {"127.0.0.1:", "endpoint needs a port"},
      {"127.0.0.1:0", "endpoint needs a port"},
      {"127.0.0.1:65536", "endpoint needs a port"},
      {"127.0.0.1:11x", "endpoint needs a port"},
      {"10.0.0.1:11434", "model endpoint must be on loopback"},
      {"127.0.0.1.evil:11434", "model endpoint must be on loopback"},
      {"128.0.0.1:11434", "model endpoint must be on loopback"},
      {"[::2]:11434", "model endpoint must be on loopback"},
      {":11434", "model endpoint must be on loopback"},
      {"example.com:11434", "model endpoint must be on loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const auto record = make_model_backend(c.endpoint, "m");
    if (c.refusal == nullptr) {
      ASSERT_TRUE(record.ok()) << record.error();
      EXPECT_EQ(record->endpoint, c.endpoint);
      EXPECT_EQ(record->timeout, std::chrono::milliseconds(3000));
    } else {
      ASSERT_FALSE(record.ok());
      EXPECT_EQ(record.error(), c.refusal);
    }
  }
}

TEST(ModelBackend, PresentOnlyWhenTheVariableIsSet) {
  {
    testing::ScopedEnv env("VELK_MOSK_OLLAMA_MODEL", std::nullopt);
    EXPECT_FALSE(model_backend_from_environment().has_value());
  }
  {
    // Set but empty still gives a record, with an empty model name; it is not treated like an
    // unset variable.
    testing::ScopedEnv env("VELK_MOSK_OLLAMA_MODEL", "");
    const auto record = model_backend_from_environment();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->model, "");
    EXPECT_EQ(record->endpoint, "127.0.0.1:11434");
  }
  {
    testing::ScopedEnv env("VELK_MOSK_OLLAMA_MODEL", "llama3");
    EXPECT_EQ(model_backend_from_environment()->model, "llama3");
  }
}

}  // namespace
}  // namespace velk::mosk

// This machine's HTTPS client with one more trust anchor beside the system
// store, for tests that serve TLS locally with a certificate they made.
// Verification itself stays as it is.
#pragma once

#include <memory>
#include <string>

#include <velk/platform/https_client.h>

namespace velk::platform::testing {

std::unique_ptr<HttpsClient> host_https_client_trusting(std::string extra_trust_pem);

}  // namespace velk::platform::testing

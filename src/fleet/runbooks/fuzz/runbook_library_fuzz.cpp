// Library texts and route reports on fuzzer bytes: the verification never
// crashes and never accepts a text the built-in key did not sign, the overlay
// of any parsed library stays within its ten runbooks, and the interface read
// from a route report is a piece of it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fleet/runbooks/command_runbooks.h"
#include "fleet/runbooks/library.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  static const std::string builtin =
      velk::fleet::runbook_signing_json(velk::fleet::verify_runbook_library().value()).value();
  const velk::fleet::LibrarySource source{text, velk::fleet::runbook_library_public_key()};
  const velk::Result<velk::fleet::SignedLibrary> verified = velk::fleet::verify_runbook_library(source);
  if (verified && velk::fleet::runbook_signing_json(*verified).value() != builtin) std::abort();

  if (auto parsed = velk::json::decode_text<velk::fleet::SignedLibrary>(text)) {
    if (velk::fleet::runbook_library_run_windows(parsed->runbooks).size() > 10) std::abort();
  }
  const velk::fleet::LibraryListing listing = velk::fleet::build_library_listing(source);
  if (listing.ok != verified.ok()) std::abort();

  const std::string iface = velk::fleet::route_interface(text);
  if (iface != "en0" && text.find(iface) == std::string_view::npos) std::abort();
  return 0;
}

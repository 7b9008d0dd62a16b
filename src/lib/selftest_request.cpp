#include "lib/selftest_request.h"

#include <atomic>

namespace velk {
namespace {
std::atomic<const SelftestRequest*> g_request{nullptr};
}  // namespace

const SelftestRequest* selftest_request() { return g_request.load(std::memory_order_acquire); }

bool record_selftest_request(SelftestRequest request) {
  // Lives for the whole process, like the slot itself.
  auto* stored = new SelftestRequest(std::move(request));
  const SelftestRequest* expected = nullptr;
  if (g_request.compare_exchange_strong(expected, stored, std::memory_order_acq_rel)) return true;
  delete stored;
  return false;
}

}  // namespace velk

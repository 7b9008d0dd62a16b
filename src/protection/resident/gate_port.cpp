/*
 * Keeps the one flag in a function-local static, created on first use.
 */
#include "protection/resident/gate_port.h"

namespace velk {

std::atomic<bool>& gate_port_connected() {
  static std::atomic<bool> connected{false};
  return connected;
}

}  // namespace velk

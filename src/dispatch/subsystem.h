// The owning subsystems of commands and the two ways a command runs.
#pragma once

#include <cstdint>
#include <string_view>

namespace velk::dispatch {

// Subsystems that own commands, numbered as the product's subsystems are.
enum class Subsystem : std::uint8_t {
  ApplicationShell = 1,
  CommandDispatch = 2,
  ScanEngine = 3,
  OnDemandScanning = 4,
  Quarantine = 6,
  ResidentProtection = 7,
  ProtectionBridge = 8,
  SystemIntegrity = 10,
  SensorPlane = 11,
  SelfDefence = 12,
  SecurityPosture = 13,
  DeviceAssurance = 15,
  SystemCare = 16,
  Diagnostics = 17,
  Maintenance = 18,
  Fleet = 19,
};

// Synchronous commands answer on the delivering thread before
// dispatch_command returns; asynchronous ones run as a task.
enum class ExecKind : std::uint8_t { Sync, Async };

}  // namespace velk::dispatch

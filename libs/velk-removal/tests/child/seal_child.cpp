// The second process of the key race: waits until the file GO exists, then
// seals each FILE under the state folder its environment names
// (VELK_REMOVAL_STATE) and prints the first failure.
//   velk_removal_test_child GO FILE...
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "velk/removal/seal.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(argv[1])) {
    if (std::chrono::steady_clock::now() > until) return 3;
    std::this_thread::yield();
  }
  for (int i = 2; i < argc; ++i) {
    if (auto st = velk::removal::seal_payload_file(argv[i]); !st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      return 1;
    }
  }
  return 0;
}

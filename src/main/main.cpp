#include <cstdio>

int main() {
  std::puts("ostel 3.1.0");
  return 0;
}

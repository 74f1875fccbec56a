#include <cstdio>

int main() {
  std::printf("Ostrel %s\n", OSTREL_VERSION);
  return 0;
}

#include <cstdio>

#include "build_settings.h"

int main() {
  std::printf("OXEL %s\n", oxel::build::kVersion);
  return 0;
}

#include <cstdio>

#include "core/build_info.h"

int main() {
  std::printf("starting morvel desktop %s\n", norla::core::build::kVersion);
  return 0;
}

#include <cstdio>
#include <cstring>

#include "cli/version.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kestrune %.*s\n", static_cast<int>(cli::kVersion.size()), cli::kVersion.data());
    return 0;
  }
  std::fprintf(stderr, "kestrune: command line not available in this build yet\n");
  return 2;
}

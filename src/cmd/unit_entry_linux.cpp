// kestrune-helper-unit PROGRAM: prints the systemd unit that install writes
// for the program at PROGRAM, so that the release ships the very same text.
// Built beside the program, never shipped.
#include <cstdio>
#include <string>

#include "cmd/install_linux.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    std::fputs("usage: kestrune-helper-unit /absolute/path/of/kestrune-helper\n", stderr);
    return 2;
  }
  const std::string unit = kh::serviceUnit(argv[1]);
  return std::fwrite(unit.data(), 1, unit.size(), stdout) == unit.size() && std::fflush(stdout) == 0
             ? 0
             : 1;
}

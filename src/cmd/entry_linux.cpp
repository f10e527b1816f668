// Process entry of the Linux executable.
#include "cmd/main.h"

int main(int argc, char** argv) {
  kh::Args args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  kh::Streams io;
  return kh::runMain(args, io);
}

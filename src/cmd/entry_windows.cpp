// Process entry of the Windows executable.
#include <windows.h>

#include "cmd/main.h"
#include "winsys/util.h"

int wmain(int argc, wchar_t** argv) {
  kh::winsys::restrictDllSearch();
  kh::Args args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(kh::winsys::fromWide(argv[i]));
  kh::Streams io;
  return kh::runMain(args, io);
}

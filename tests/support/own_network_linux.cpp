// Linked into the Linux test programs: as root, each runs in a network
// namespace of its own from before main, so that no test's service, Core
// or stand-in reaches the machine's routing rules or links.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "own_network.h"

namespace {

[[maybe_unused]] const bool kInOwnNetwork = [] {
  if (::geteuid() != 0) return false;  // nothing here can change the network
  const std::string err = khtest::enterOwnNetwork();
  if (err.empty()) return true;
  std::fprintf(stderr,
               "these tests change routing rules and links; without a network namespace of their "
               "own (%s) they do not run\n",
               err.c_str());
  std::_Exit(1);
}();

}  // namespace

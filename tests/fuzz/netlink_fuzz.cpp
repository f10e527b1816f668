// The Linux parsers of what the kernel and systemctl say: the first byte
// picks one (a routing rule, a link, a route message, or systemctl show's
// text), the rest is its input. Each must answer a value or an error, never
// read past its input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/doctor_linux.h"
#include "linsys/rtnetlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)kh::linsys::ParseRule(in);
      break;
    case 1:
      if (auto l = kh::linsys::ParseLink(in)) (void)kh::linsys::IsSingBoxTun(*l);
      break;
    case 2:
      (void)kh::linsys::ParseRoute(in);
      break;
    default:
      (void)kh::parseUnitState(in);
  }
  return 0;
}

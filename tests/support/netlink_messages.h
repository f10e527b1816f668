// Building netlink messages as the kernel writes them, for the tests of
// their parsers. Linux only.
#pragma once

#include <linux/rtnetlink.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace khtest {

// v's bytes, appended.
template <class T>
void put(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// One attribute, padded to the next four bytes.
inline void attr(std::string& out, uint16_t type, std::string_view payload) {
  rtattr a{};
  a.rta_len = static_cast<uint16_t>(sizeof a + payload.size());
  a.rta_type = type;
  put(out, a);
  out.append(payload);
  out.resize((out.size() + 3) & ~size_t{3});
}

template <class T>
std::string bytes(const T& v) {
  std::string s;
  put(s, v);
  return s;
}

}  // namespace khtest

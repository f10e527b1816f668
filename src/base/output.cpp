#include "base/output.h"

namespace kh {

Result<std::string> readUpTo(const Source& in, size_t limit) {
  std::string all;
  while (all.size() < limit) {
    auto chunk = in(std::min<size_t>(limit - all.size(), 65536));
    if (!chunk) return chunk.error();
    if (chunk->empty()) break;
    all += *chunk;
  }
  if (all.size() > limit) all.resize(limit);
  return all;
}

}  // namespace kh

#include <ctime>

#include "base/timefmt.h"

namespace kh {

bool localTime(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

}  // namespace kh

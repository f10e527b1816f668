#include <ctime>

#include "base/timefmt.h"

namespace kh {

bool localTime(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

}  // namespace kh

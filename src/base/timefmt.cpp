#include "base/timefmt.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <limits>

#include "base/goquote.h"

namespace kh {

namespace {

using std::chrono::nanoseconds;

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil); our own so that it also serves mingw, which lacks timegm.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civilFromSeconds(int64_t secs) {
  int64_t days = secs / kSecondsPerDay;
  int64_t rem = secs % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

int64_t secondsFromTm(const std::tm& tm) {
  return daysFromCivil(int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                       static_cast<unsigned>(tm.tm_mday)) *
             kSecondsPerDay +
         int64_t{tm.tm_hour} * 3600 + int64_t{tm.tm_min} * 60 + tm.tm_sec;
}

// Whole seconds since the epoch (rounded down) and the nanoseconds past them.
void split(TimePoint t, int64_t& secs, int64_t& nanos) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  secs = ns / 1'000'000'000;
  nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
}

std::string dateTime(const Civil& c, char sep) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month, c.day, sep, c.hour,
                     c.minute, c.second);
}

bool localTm(int64_t secs, std::tm& out) {
  if (secs < std::numeric_limits<std::time_t>::min() ||
      secs > std::numeric_limits<std::time_t>::max())
    return false;
  return localTime(static_cast<std::time_t>(secs), out);
}

// The local wall clock at secs and its offset from UTC in seconds.
bool localCivil(int64_t secs, Civil& c, int64_t& offset) {
  std::tm tm{};
  if (!localTm(secs, tm)) return false;
  offset = secondsFromTm(tm) - secs;
  c = civilFromSeconds(secs + offset);
  return true;
}

bool digits(std::string_view s, size_t pos, size_t n, unsigned& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

bool leapYear(unsigned y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysIn(unsigned month, unsigned year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::string rfc3339Utc(TimePoint t) {
  int64_t secs, nanos;
  split(t, secs, nanos);
  std::string out = dateTime(civilFromSeconds(secs), 'T');
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string rfc3339Local(TimePoint t) {
  int64_t secs, nanos;
  split(t, secs, nanos);
  Civil c;
  int64_t offset;
  if (!localCivil(secs, c, offset)) return dateTime(civilFromSeconds(secs), 'T') + "Z";
  std::string out = dateTime(c, 'T');
  if (offset == 0) return out + "Z";
  // Whole minutes, truncated toward zero, as Go prints offsets.
  int64_t minutes = offset / 60;
  char sign = '+';
  if (minutes < 0) {
    sign = '-';
    minutes = -minutes;
  }
  return out + fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

std::string logStamp(TimePoint t) {
  int64_t secs, nanos;
  split(t, secs, nanos);
  Civil c;
  int64_t offset;
  if (!localCivil(secs, c, offset)) c = civilFromSeconds(secs);
  return dateTime(c, ' ');
}

Result<TimePoint> parseRfc3339(std::string_view s) {
  auto bad = [&] {
    return Error(fmt::format("parsing time {}: not an RFC 3339 time", goQuote(s)));
  };
  unsigned year, month, day, hour, minute, second;
  if (s.size() < 20 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return bad();
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year) || hour > 23 || minute > 59 ||
      second > 59)
    return bad();
  size_t pos = 19;

  int64_t nanos = 0;
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
  }

  int64_t offset = 0;
  const std::string_view zone = s.substr(pos);
  if (zone != "Z") {
    unsigned oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) ||
        zone[3] != ':' || !digits(zone, 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (int64_t{oh} * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  }

  const int64_t secs = daysFromCivil(year, month, day) * kSecondsPerDay + int64_t{hour} * 3600 +
                       int64_t{minute} * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits: 1677-09-21 to 2262-04-11.
  int64_t total;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    // The earliest instants need the fraction added before the overflow.
    if (__builtin_mul_overflow(secs + 1, int64_t{1'000'000'000}, &total) ||
        __builtin_add_overflow(total, nanos - 1'000'000'000, &total))
      return Error(fmt::format("parsing time {}: out of range", goQuote(s)));
  }
  const auto d = std::chrono::duration_cast<TimePoint::duration>(nanoseconds(total));
  return TimePoint(d);
}

namespace {

// Writes v / 10^prec with its fraction, trailing zeros (and a bare point)
// dropped.
std::string fracText(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  const uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1000000ULL)
      out = fracText(u, 3) + "\u00b5s";
    else
      out = fracText(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000ULL;
    const uint64_t nanos = u % 1000000000ULL;
    std::string s = fracText(secs % 60 * 1000000000ULL + nanos, 9) + "s";
    secs /= 60;
    if (secs > 0) {
      s = std::to_string(secs % 60) + "m" + s;
      secs /= 60;
      if (secs > 0) s = std::to_string(secs) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

}  // namespace kh

#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace kh {
namespace {

using std::chrono::nanoseconds;

TimePoint fromNanos(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(nanoseconds(ns)));
}

constexpr int64_t kSec = 1'000'000'000;

// Instants and their UTC form; parsing the form gives the instant back.
const std::vector<std::pair<int64_t, std::string>> kUtcCases = {
    {0, "1970-01-01T00:00:00Z"},
    {1, "1970-01-01T00:00:00.000000001Z"},
    {kSec + kSec / 2, "1970-01-01T00:00:01.5Z"},
    {1136214245 * kSec + 123456789, "2006-01-02T15:04:05.123456789Z"},
    {1136214245 * kSec + 120000000, "2006-01-02T15:04:05.12Z"},
    {951782400 * kSec, "2000-02-29T00:00:00Z"},
    {4107542399 * kSec + 100000000, "2100-02-28T23:59:59.1Z"},
    {-1, "1969-12-31T23:59:59.999999999Z"},
    {-kSec, "1969-12-31T23:59:59Z"},
    {-kSec - kSec / 4, "1969-12-31T23:59:58.75Z"},
    {-2208988800 * kSec, "1900-01-01T00:00:00Z"},
    {-5364662400 * kSec, "1800-01-01T00:00:00Z"},
    {INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
    {INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
};

TEST(TimeFormat, Rfc3339Utc) {
  for (const auto& [ns, want] : kUtcCases) EXPECT_EQ(rfc3339Utc(fromNanos(ns)), want) << ns;
}

TEST(TimeParse, RoundTripsUtcForm) {
  for (const auto& [ns, text] : kUtcCases) {
    auto t = parseRfc3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().message();
    EXPECT_EQ(*t, fromNanos(ns)) << text;
  }
}

TEST(TimeParse, OffsetsAndFractions) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"2006-01-02T15:04:05+08:00", 1136185445 * kSec},
      {"2006-01-02T15:04:05-03:30", 1136226845 * kSec},
      {"2006-01-02T07:04:05+00:00", 1136185445 * kSec},
      {"2006-01-02T07:04:05-00:00", 1136185445 * kSec},
      {"1970-01-01T08:00:00.5+08:00", kSec / 2},
      {"1970-01-01T00:00:00.0Z", 0},
      {"1970-01-01T00:00:00.1234567891Z", 123456789},  // digits past the ninth dropped
      {"1970-01-01T00:00:00.000000000000Z", 0},
  };
  for (const auto& [text, ns] : cases) {
    auto t = parseRfc3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().message();
    EXPECT_EQ(*t, fromNanos(ns)) << text;
  }
}

TEST(TimeParse, Rejects) {
  for (const char* text : {
           "",
           "2006-01-02",
           "2006-01-02T15:04:05",   // no zone
           "2006-01-02 15:04:05Z",  // space instead of T
           "2006-01-02t15:04:05Z",
           "2006-01-02T15:04:05z",
           "2006-01-02T15:04:05ZZ",
           "2006-1-02T15:04:05Z",
           "2006-01-02T5:04:05Z",
           "2006-00-02T15:04:05Z",
           "2006-13-02T15:04:05Z",
           "2006-01-00T15:04:05Z",
           "2006-04-31T15:04:05Z",
           "2006-02-29T00:00:00Z",  // not a leap year
           "1900-02-29T00:00:00Z",  // nor is 1900
           "2006-01-02T24:00:00Z",
           "2006-01-02T15:60:05Z",
           "2006-01-02T15:04:60Z",  // no leap seconds
           "2006-01-02T15:04:05.Z",
           "2006-01-02T15:04:05.+08:00",
           "2006-01-02T15:04:05+0800",
           "2006-01-02T15:04:05+08",
           "2006-01-02T15:04:05+24:00",
           "2006-01-02T15:04:05+08:60",
           "2006-01-02T15:04:05 +08:00",
           "+2006-01-02T15:04:05Z",
           "2006-01-02T15:04:05Z\n",
       }) {
    auto t = parseRfc3339(text);
    EXPECT_FALSE(t.has_value()) << testing::PrintToString(std::string(text));
  }
}

TEST(TimeParse, OutOfClockRange) {
  for (const char* text : {"2300-01-01T00:00:00Z", "1600-01-01T00:00:00Z", "0000-01-01T00:00:00Z",
                           "9999-12-31T23:59:59Z"}) {
    auto t = parseRfc3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_NE(t.error().message().find("out of range"), std::string::npos) << t.error().message();
  }
}

TEST(TimeFormat, LocalFormsParseBackToTheWholeSecond) {
  // Holds in whatever zone the machine is in.
  for (int64_t ns : {int64_t{0}, 1136214245 * kSec + 999999999, 1700000000 * kSec + 1,
                     int64_t{4102444800} * kSec}) {
    const TimePoint t = fromNanos(ns);
    const std::string local = rfc3339Local(t);
    auto back = parseRfc3339(local);
    ASSERT_TRUE(back.has_value()) << local;
    EXPECT_EQ(*back, fromNanos(ns - ns % kSec)) << local;
    const std::string stamp = logStamp(t);
    EXPECT_EQ(stamp, local.substr(0, 10) + " " + local.substr(11, 8));
  }
}

#ifndef _WIN32
// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

struct LocalCase {
  const char* tz;
  int64_t ns;
  std::string rfc3339;
  std::string stamp;
};

TEST(TimeFormat, LocalZones) {
  const std::vector<LocalCase> cases = {
      {"UTC0", 0, "1970-01-01T00:00:00Z", "1970-01-01 00:00:00"},
      {"UTC0", kSec + 900000000, "1970-01-01T00:00:01Z", "1970-01-01 00:00:01"},
      {"UTC0", -kSec / 2, "1969-12-31T23:59:59Z", "1969-12-31 23:59:59"},
      {"XST-8", 0, "1970-01-01T08:00:00+08:00", "1970-01-01 08:00:00"},
      {"XST-8", 1136185445 * kSec, "2006-01-02T15:04:05+08:00", "2006-01-02 15:04:05"},
      {"XST-8", -8 * 3600 * kSec - 1, "1969-12-31T23:59:59+08:00", "1969-12-31 23:59:59"},
      {"YST3:30", 0, "1969-12-31T20:30:00-03:30", "1969-12-31 20:30:00"},
      {"NPT-5:45", 1136185445 * kSec, "2006-01-02T12:49:05+05:45", "2006-01-02 12:49:05"},
      {"XST-14", -1, "1970-01-01T13:59:59+14:00", "1970-01-01 13:59:59"},
      // With daylight saving the offset follows the date.
      {"EST5EDT,M3.2.0,M11.1.0", 1688212800 * kSec, "2023-07-01T08:00:00-04:00",
       "2023-07-01 08:00:00"},
      {"EST5EDT,M3.2.0,M11.1.0", 1672574400 * kSec, "2023-01-01T07:00:00-05:00",
       "2023-01-01 07:00:00"},
      {"EST5EDT,M3.2.0,M11.1.0", 1678604400 * kSec, "2023-03-12T03:00:00-04:00",
       "2023-03-12 03:00:00"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    const TimePoint t = fromNanos(c.ns);
    EXPECT_EQ(rfc3339Local(t), c.rfc3339) << c.tz << " " << c.ns;
    EXPECT_EQ(logStamp(t), c.stamp) << c.tz << " " << c.ns;
    EXPECT_EQ(rfc3339Utc(t).back(), 'Z');
  }
}
#endif

TEST(TimeFmt, DurationText) {
  using namespace std::chrono_literals;
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0s"},
      {180s, "3m0s"},
      {15s, "15s"},
      {1500ms, "1.5s"},
      {300ms, "300ms"},
      {3600s, "1h0m0s"},
      {5400s, "1h30m0s"},
      {61250ms, "1m1.25s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {-2s, "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace kh

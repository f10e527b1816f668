// Timestamps: RFC 3339 as Go writes it, and the log line stamp.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kh {

using TimePoint = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05.999999999Z": UTC, trailing zeros of the fraction
// trimmed, no fraction when it is zero.
std::string rfc3339Utc(TimePoint t);
// "2006-01-02T15:04:05+08:00": local time, whole seconds, "Z" when the
// offset is zero. Falls back to the UTC form when the C library cannot
// convert t (Windows refuses times before 1970).
std::string rfc3339Local(TimePoint t);
// "2006-01-02 15:04:05" in local time (same fallback).
std::string logStamp(TimePoint t);

// The local calendar time at t, safe from any thread: false when the C
// library cannot convert it (one definition per platform).
bool localTime(std::time_t t, std::tm& out);

// Either form above: a fraction of any length (digits past the ninth are
// dropped), then "Z" or "+hh:mm"/"-hh:mm".
Result<TimePoint> parseRfc3339(std::string_view s);

// A duration as Go prints it: "3m0s", "15s", "1.5s", "300ms", "0s".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace kh

/*
 * Turns times counted from the Unix epoch into RFC 3339 text in UTC, or into milliseconds. A time
 * point is split into whole seconds and nanoseconds, then seconds into days and time of day, each
 * rounded down so that times before 1970 come out right.
 */
#include "scrivanta/platform/clock.hpp"

#include <fmt/format.h>

namespace scrivanta::platform::time {

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian), valid for any day count.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead: with years starting in March, the leap day falls last.
  z += 719468;
  // An era is 400 years, 146097 days. The subtraction rounds negatives down: z = -1 gives era -1,
  // not 0.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months run from March = 0. For 1970-01-01, doy is 306, mp 10 and d 1, so m is 1 and the year
  // moves from 1969 to 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

}  // namespace

std::optional<std::string> rfc3339(std::int64_t secs, std::uint32_t nanos) {
  std::int64_t days = secs / 86400, rem = secs % 86400;
  // Division truncates toward zero: secs = -1 gives rem -1, corrected to 86399 on the day before.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  if (year < 0 || year > 9999) return std::nullopt;
  std::string s =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, rem / 3600, rem / 60 % 60, rem % 60);
  if (nanos) {
    // 5000000 becomes 005000000, then .005; nanos is not zero, so a digit always stops the
    // trimming.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + "Z";
}

std::optional<std::string> rfc3339(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000, n = ns % 1'000'000'000;
  if (n < 0) {
    n += 1'000'000'000;
    --secs;
  }
  return rfc3339(secs, static_cast<std::uint32_t>(n));
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The result is unsigned, so times before the epoch become 0.
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns) / 1'000'000;
}

std::optional<std::string> now_rfc3339() { return rfc3339(std::chrono::system_clock::now()); }
std::uint64_t now_unix_ms() { return unix_ms(std::chrono::system_clock::now()); }

}  // namespace scrivanta::platform::time

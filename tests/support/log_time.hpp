// Test helper: the time a log line was written, read from its timestamp ("2026-12-15T04:03:51.123456Z ..."), so
// a test can measure the spacing between two lines as the program saw it, not as late as the test read them.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace lv::test {

// The UTC time at the start of a log line, or nothing when the line does not start with a timestamp.
inline std::optional<std::chrono::system_clock::time_point> log_time(const std::string& line) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0, end = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ%n", &year, &month, &day, &hour, &minute, &second,
                  &micros, &end) != 7 ||
      end == 0)
    return std::nullopt;
  using namespace std::chrono;
  sys_days date = year_month_day{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                 std::chrono::day(static_cast<unsigned>(day))};
  return time_point_cast<system_clock::duration>(date + hours(hour) + minutes(minute) + seconds(second) +
                                                 microseconds(micros));
}

// Between the log's clock (the system clock) and the steady clock a program sleeps on, a slewing adjustment can
// make a measured spacing look this much shorter than the sleep really was.
inline constexpr std::chrono::milliseconds kLogClockSlack{50};

}  // namespace lv::test

// Conversion of the date texts found in log lines into points in time. Runs once per collected
// log line, so it scans by hand: no regular expressions, no exceptions, no allocation.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/error.h"

namespace ostrel::utils {

using TimePoint = std::chrono::system_clock::time_point;

// Converts a date text (surrounding blanks ignored) with the permissive parser, then with the
// access-log layout. Fails with "Bad date format: <datetime>"; callers then use the current time.
Result<TimePoint> StringToTime(std::string_view datetime);
// The same with the moment that year-less dates are placed against (see ParseDateTime).
Result<TimePoint> StringToTime(std::string_view datetime, TimePoint now);

// A point in time with the zone offset its text wrote, when it wrote one.
struct ZonedTime {
  TimePoint At;
  // East of UTC, as written ("+02:00", "Z", "CET", "-0700"...). None when the text named no zone
  // (or named the host's own zone by an abbreviation only it uses) and for epoch numbers: such a
  // time was read in, and is shown in, the host's zone.
  std::optional<std::chrono::seconds> Offset;

  bool operator==(const ZonedTime&) const = default;
};
// StringToTime, keeping the offset: a log line's time is forwarded as written.
Result<ZonedTime> StringToZonedTime(std::string_view datetime);

// The permissive parser. The whole text must be one of these layouts (month and weekday names in
// English, any case, abbreviated or full; weekday names are checked for spelling only):
//
//   Unix epoch       1700000000, 1700000000.25 (seconds); by digit count 12-13 milliseconds,
//                    15-16 microseconds, 17-19 nanoseconds; 8 digits are YYYYMMDD and 14 digits
//                    YYYYMMDDhhmmss, since epoch seconds of that length would be in the 1970s
//   ISO 8601-like    2006-01-02, 2006-1-2, 2006/01/02, 2006.01.02, optionally followed by "T" or
//                    spaces and 15:04, 15:04:05, 15:04:05.999999999 (also "," or ":" before the
//                    fraction), or 1504 / 150405; then optionally a zone
//   numeric dates    01/02/2006 [time] month first, unless the first number exceeds 12 (then day
//                    first); 02.01.2006 [time] day first; 02/01 15:04:05,123 (log4j: day first,
//                    no year)
//   day-month-year   02 Jan 2006 [time [zone]], Mon, 02 Jan 2006 15:04:05 MST (RFC 1123, RFC 822
//                    with two-digit years), Monday, 02-Jan-06 15:04:05 MST (RFC 850)
//   month first      Jan _2 15:04:05 (syslog, no year), Mon Jan _2 15:04:05 2006 (ANSI C),
//                    Mon Jan _2 15:04:05 MST 2006 (Unix date), Mon Jan 02 15:04:05 -0700 2006,
//                    Mon Jan 2 2006 15:04:05 MST, Jan 2, 2006 [time]
//
// Times may carry AM/PM. Zones: Z, +hh:mm, +hhmm, +hh, UTC, GMT, UT (optionally followed by an
// offset), and the abbreviations EST EDT CST CDT MST MDT PST PDT (North America), WET WEST CET
// CEST EET EEST; a numeric offset may be followed by a zone name, in parentheses or not, which
// is ignored. Any other name is accepted only when it is one of the host zone's own
// abbreviations (winter or summer), and then means the host's zone.
//
// Without a zone the date is taken in the host's local zone (TZ honoured; the zone is read once,
// call tzset() after changing TZ). A reading skipped when clocks go forward moves forward by the
// change (02:30 becomes 03:30 summer time); one repeated when they go back is the later of its
// two instants. Two-digit years
// 69-99 are 19xx, 00-68 are 20xx. A date without a year takes the local year of `now`, or the
// year before when that would put it more than a day after `now` (a December line read in
// January). Seconds may be 60 (leap second, rolled into the next minute).
std::optional<TimePoint> ParseDateTime(std::string_view text, TimePoint now);

// The web-server access-log layout "02/Jan/2006:15:04:05 -0700" exactly (optionally a fraction
// after the seconds).
std::optional<TimePoint> ParseAccessLogTime(std::string_view text);

}  // namespace ostrel::utils

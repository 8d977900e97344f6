/*
 * Runs tables of literal date texts through the conversion and compares the results, formatted as
 * UTC strings, with the expected instants. Each test first pins TZ through a ZoneGuard, because
 * texts without a zone are read in the host's zone, and the table tests pass a fixed now so that
 * texts without a year resolve to the same year on any day. Accepted texts go through
 * ExpectParses, while refused ones are checked for the exact error message. TZ belongs to the
 * whole process, so these tests must not run beside threads that read or change the environment.
 */
#include "utils/timeparse.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>

#include <date/date.h>
#include <gtest/gtest.h>

namespace ostrel::utils {
namespace {

using std::chrono::system_clock;

// UTC text of an instant, to the nanosecond.
std::string Utc(TimePoint t) {
  // %T prints as many fraction digits as the clock's precision has, so with a nanosecond clock
  // even a whole second ends in ".000000000Z". The expected strings are written that way.
  return date::format("%FT%TZ", t);
}

// Turns a UTC literal into an instant without going through the parser under test. It reads whole
// seconds, so a literal with a fraction does not fit here.
TimePoint At(const char* utc) {
  std::istringstream in(utc);
  date::sys_seconds t;
  in >> date::parse("%FT%TZ", t);
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_FALSE(in.fail()) << utc;
  return TimePoint(t);
}

// Runs a test in a given local zone and puts the previous one back afterwards.
class ZoneGuard {
 public:
  // Saves the current TZ before replacing it. The rules use the POSIX form, where the sign is
  // reversed from ISO offsets: "CET-1" is one hour east of UTC and "EST5" five hours west.
  explicit ZoneGuard(const char* tz) {
    // The text is copied into a string because the pointer from getenv may be invalidated by the
    // setenv that follows.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Changing the variable alone is not enough: the C library keeps the zone it has already
    // loaded until tzset() reads TZ again.
    tzset();
  }
  ~ZoneGuard() {
    // An unset TZ and an empty one are different states to the C library, so a variable that was
    // absent is removed again rather than set to "".
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // None when TZ was not set at construction.
  std::optional<std::string> old_;
};

// A fixed "now" so that dates without a year are reproducible: mid-June 2024.
const TimePoint kNow = At("2024-06-15T12:00:00Z");

// The result is compared as text, so want needs the exact form Utc prints, nine fraction digits
// and a "Z" included.
struct Case {
  const char* input;
  const char* want;  // UTC instant
};

// A fatal failure in here returns from this helper only, so a loop over a table goes on to its
// next case and one run reports every bad row.
void ExpectParses(const Case& c, TimePoint now = kNow) {
  Result<TimePoint> got = StringToTime(c.input, now);
  // Must be fatal: the next line dereferences got, which holds no value after a failed parse.
  ASSERT_TRUE(got.has_value()) << "input: " << c.input << " error: " << got.error().message;
  EXPECT_EQ(Utc(*got), c.want) << "input: " << c.input;
}

TEST(StringToTimeTest, LayoutsInUtcHost) {
  ZoneGuard zone("UTC0");
  // With the host at UTC, a text without a zone keeps its digits, so any shift comes from the zone
  // it names: "15:04:05.5+01:30" minus 1 h 30 min is 13:34:05.5. A tenth fraction digit is cut,
  // not rounded, and second 60 on 31 December 2016 becomes midnight of 1 January 2017.
  const Case cases[] = {
      // ISO 8601 / RFC 3339
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05.000000000Z"},
      {"2006-01-02T15:04:05z", "2006-01-02T15:04:05.000000000Z"},
      {"2006-01-02T15:04:05+07:00", "2006-01-02T08:04:05.000000000Z"},
      {"2006-01-02T15:04:05-0700", "2006-01-02T22:04:05.000000000Z"},
      {"2006-01-02T15:04:05+05", "2006-01-02T10:04:05.000000000Z"},
      {"2006-01-02T15:04:05.123456789Z", "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05.1234567891Z", "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05.5+01:30", "2006-01-02T13:34:05.500000000Z"},
      {"2006-01-02T15:04:05", "2006-01-02T15:04:05.000000000Z"},
      {"2006-01-02 15:04:05", "2006-01-02T15:04:05.000000000Z"},
      {"2006-01-02 15:04:05,123", "2006-01-02T15:04:05.123000000Z"},
      {"2006-01-02 15:04:05:7", "2006-01-02T15:04:05.700000000Z"},
      {"2006-01-02T15:04", "2006-01-02T15:04:00.000000000Z"},
      {"2006-01-02T150405Z", "2006-01-02T15:04:05.000000000Z"},
      {"2006-01-02T1504+0100", "2006-01-02T14:04:00.000000000Z"},
      {"2006-1-2 3:04:05", "2006-01-02T03:04:05.000000000Z"},
      {"2006-01-02", "2006-01-02T00:00:00.000000000Z"},
      {"2006/01/02 15:04:05", "2006-01-02T15:04:05.000000000Z"},
      {"2006.01.02", "2006-01-02T00:00:00.000000000Z"},
      {"2006-01-02 15:04:05 +0000 UTC", "2006-01-02T15:04:05.000000000Z"},
      {"2006-01-02 15:04:05.999 -0700 MST", "2006-01-02T22:04:05.999000000Z"},
      {"2006-01-02 15:04:05 +0100 (CET)", "2006-01-02T14:04:05.000000000Z"},
      {"2006-01-02 15:04:05 UTC", "2006-01-02T15:04:05.000000000Z"},
      {"2006-01-02 15:04:05 GMT+0200", "2006-01-02T13:04:05.000000000Z"},
      {"2006-01-02 15:04:05 CEST", "2006-01-02T13:04:05.000000000Z"},
      {"2006-01-02 15:04:05 PST", "2006-01-02T23:04:05.000000000Z"},
      {"2006-01-02 03:04:05 PM", "2006-01-02T15:04:05.000000000Z"},
      {"2006-01-02 12:04:05 am", "2006-01-02T00:04:05.000000000Z"},
      {"2006-01-02 12:04:05 PM", "2006-01-02T12:04:05.000000000Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000000000Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00.000000000Z"},
      {"2016-12-31 23:59:60", "2017-01-01T00:00:00.000000000Z"},
      // Unix epoch
      {"0", "1970-01-01T00:00:00.000000000Z"},
      {"1700000000", "2023-11-14T22:13:20.000000000Z"},
      {"1700000000.25", "2023-11-14T22:13:20.250000000Z"},
      {"1700000000123", "2023-11-14T22:13:20.123000000Z"},
      {"1700000000123456", "2023-11-14T22:13:20.123456000Z"},
      {"1700000000123456789", "2023-11-14T22:13:20.123456789Z"},
      {"20240102", "2024-01-02T00:00:00.000000000Z"},
      {"20240102030405", "2024-01-02T03:04:05.000000000Z"},
      // RFC 1123, 822, 850, ANSI C, Unix date, Ruby, and the grok RFC 822 form
      {"Mon, 02 Jan 2006 15:04:05 MST", "2006-01-02T22:04:05.000000000Z"},
      {"Mon, 02 Jan 2006 15:04:05 -0700", "2006-01-02T22:04:05.000000000Z"},
      {"Mon, 02 Jan 2006 15:04:05 GMT", "2006-01-02T15:04:05.000000000Z"},
      {"02 Jan 06 15:04 MST", "2006-01-02T22:04:00.000000000Z"},
      {"02 Jan 06 15:04 -0700", "2006-01-02T22:04:00.000000000Z"},
      {"01 Jan 69 00:00 UTC", "1969-01-01T00:00:00.000000000Z"},
      {"31 Dec 68 00:00 UTC", "2068-12-31T00:00:00.000000000Z"},
      {"Monday, 02-Jan-06 15:04:05 MST", "2006-01-02T22:04:05.000000000Z"},
      {"sunday, 01-jan-06 15:04:05 EDT", "2006-01-01T19:04:05.000000000Z"},
      {"Mon Jan  2 15:04:05 2006", "2006-01-02T15:04:05.000000000Z"},
      {"Mon Jan  2 15:04:05 MST 2006", "2006-01-02T22:04:05.000000000Z"},
      {"Mon Jan 02 15:04:05 -0700 2006", "2006-01-02T22:04:05.000000000Z"},
      {"Mon Jan 2 2006 15:04:05 EST", "2006-01-02T20:04:05.000000000Z"},
      {"January 2, 2006", "2006-01-02T00:00:00.000000000Z"},
      {"Sept 2, 2006 3:04 PM", "2006-09-02T15:04:00.000000000Z"},
      {"2 January 2006", "2006-01-02T00:00:00.000000000Z"},
      // numeric dates: month first, day first when the first number cannot be a month
      {"01/02/2006", "2006-01-02T00:00:00.000000000Z"},
      {"13/02/2006", "2006-02-13T00:00:00.000000000Z"},
      {"01/02/2006 15:04:05", "2006-01-02T15:04:05.000000000Z"},
      {"02.01.2006 15:04", "2006-01-02T15:04:00.000000000Z"},
      // the access-log layout
      {"02/Jan/2006:15:04:05 -0700", "2006-01-02T22:04:05.000000000Z"},
      {"10/Oct/2000:13:55:36 +0200", "2000-10-10T11:55:36.000000000Z"},
      {"10/oct/2000:13:55:36.25 +0000", "2000-10-10T13:55:36.250000000Z"},
      // surrounding blanks
      {"  2006-01-02T15:04:05Z \n", "2006-01-02T15:04:05.000000000Z"},
      {"\t1700000000\r\n", "2023-11-14T22:13:20.000000000Z"},
  };
  for (const Case& c : cases) ExpectParses(c);
}

// Syslog and log4j lines carry no year: it comes from "now", never far in the future.
TEST(StringToTimeTest, DatesWithoutYear) {
  ZoneGuard zone("UTC0");
  // The year is tried against kNow, 2024-06-15 12:00:00, which puts the limit at 2024-06-16
  // 12:00:00. "Dec 31" of 2024 would lie months past it and so becomes 2023, while "Jan 2" is
  // already behind and stays in 2024.
  const Case cases[] = {
      {"Jan  2 15:04:05", "2024-01-02T15:04:05.000000000Z"},
      {"Jan 12 15:04:05.123", "2024-01-12T15:04:05.123000000Z"},
      {"Mon Jan  2 15:04:05", "2024-01-02T15:04:05.000000000Z"},
      {"Jun 16 12:00:00", "2024-06-16T12:00:00.000000000Z"},  // exactly a day ahead: kept
      {"Jun 16 12:00:01", "2023-06-16T12:00:01.000000000Z"},  // more than a day ahead
      {"Dec 31 23:59:59", "2023-12-31T23:59:59.000000000Z"},
      {"25/03 14:05:33,123", "2024-03-25T14:05:33.123000000Z"},
  };
  for (const Case& c : cases) ExpectParses(c);

  // A leap day in a year that has none cannot be placed.
  Result<TimePoint> feb29 = StringToTime("Feb 29 10:00:00", At("2023-06-15T12:00:00Z"));
  // This case passes its own now because kNow falls in 2024, a leap year, where 29 February
  // exists.
  ASSERT_FALSE(feb29.has_value());
  EXPECT_EQ(feb29.error().message, "Bad date format: Feb 29 10:00:00");
}

TEST(StringToTimeTest, ZonelessDatesUseHostZone) {
  {
    // Central Europe: UTC+1 in winter, UTC+2 from the last Sunday of March to that of October.
    ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // On 26 March clocks jump from 02:00 to 03:00 at 01:00 UTC; the missing 02:30 counted at the
    // winter offset of +1 gives 01:30 UTC. On 29 October 02:30 happens at 00:30 UTC in summer time
    // and again at 01:30 UTC in winter time, and the second is expected.
    const Case cases[] = {
        {"2006-01-02 15:04:05", "2006-01-02T14:04:05.000000000Z"},
        {"2006-07-02 15:04:05", "2006-07-02T13:04:05.000000000Z"},
        {"2006-07-02", "2006-07-01T22:00:00.000000000Z"},
        {"Mon Jan  2 15:04:05 2006", "2006-01-02T14:04:05.000000000Z"},
        {"20060702150405", "2006-07-02T13:04:05.000000000Z"},
        // around the changes of 26 March and 29 October 2006
        {"2006-03-26 01:59:59", "2006-03-26T00:59:59.000000000Z"},
        {"2006-03-26 02:30:00", "2006-03-26T01:30:00.000000000Z"},  // skipped: 03:30 CEST
        {"2006-03-26 03:00:00", "2006-03-26T01:00:00.000000000Z"},
        {"2006-10-29 01:59:59", "2006-10-28T23:59:59.000000000Z"},
        {"2006-10-29 02:30:00", "2006-10-29T01:30:00.000000000Z"},  // repeated: the later one
        {"2006-10-29 03:00:00", "2006-10-29T02:00:00.000000000Z"},
        // explicit zones and epoch numbers do not depend on the host
        {"2006-07-02T15:04:05Z", "2006-07-02T15:04:05.000000000Z"},
        {"2006-07-02T15:04:05-04:00", "2006-07-02T19:04:05.000000000Z"},
        {"1700000000", "2023-11-14T22:13:20.000000000Z"},
        {"02/Jul/2006:15:04:05 +0000", "2006-07-02T15:04:05.000000000Z"},
    };
    for (const Case& c : cases) ExpectParses(c);
    // A now in July 2006 gives the year 2006, and the summer offset of +2 then takes 15:04:05 to
    // 13:04:05 UTC. Against kNow the same text would land in 2023.
    ExpectParses({"Jul  2 15:04:05", "2006-07-02T13:04:05.000000000Z"}, At("2006-07-10T00:00:00Z"));
  }
  {
    // West of Greenwich: US Eastern time.
    ZoneGuard zone("EST5EDT,M3.2.0,M11.1.0");
    // July is at UTC-4, so 15:04:05 becomes 19:04:05; the January date below is at UTC-5 and
    // becomes 20:04:05.
    ExpectParses({"2006-07-02 15:04:05", "2006-07-02T19:04:05.000000000Z"});
    ExpectParses({"2006-01-02 15:04:05", "2006-01-02T20:04:05.000000000Z"});
    // A written abbreviation keeps its own offset whatever the season: EDT in January still adds 4
    // hours, where the host's winter time would add 5.
    ExpectParses({"2006-01-02 15:04:05 EDT", "2006-01-02T19:04:05.000000000Z"});
  }
  {
    // A name the parser does not know is accepted when it is the host zone's own.
    ZoneGuard zone("JST-9");
    // The host is at UTC+9, so 15:04:05 becomes 06:04:05, the same instant as without the name.
    ExpectParses({"2006-01-02 15:04:05 JST", "2006-01-02T06:04:05.000000000Z"});
    ExpectParses({"2006-01-02 15:04:05", "2006-01-02T06:04:05.000000000Z"});
  }
  {
    ZoneGuard zone("UTC0");
    // The text accepted under the previous zone is refused here, because JST is not an
    // abbreviation of this host.
    EXPECT_FALSE(StringToTime("2006-01-02 15:04:05 JST", kNow).has_value());
  }
}

TEST(StringToTimeTest, RejectsMalformedInput) {
  ZoneGuard zone("UTC0");
  // Strings instead of C pointers, because the last two entries carry a NUL inside their explicit
  // length. As pointers they would end before it, and "2006-01-02" is a valid date. Several
  // entries sit just beside an accepted form: "utc" fails although "z" passes, and a 12-digit
  // epoch takes no fraction although a 10-digit one does.
  const std::string inputs[] = {
      "",
      "   ",
      "garbage",
      "2006-13-02",
      "2006-00-02",
      "2006-02-30",
      "2023-02-29",
      "2006-04-31 10:00:00",
      "2006-01-02T24:00:00Z",
      "2006-01-02T15:60:00Z",
      "2006-01-02T15:04:61Z",
      "2006-01-02T15:04:05Zjunk",
      "2006-01-02T15:04:05Z Z",
      "2006-01-02T15:04:05 INFO",
      "2006-01-02T15:04:05 utc",
      "2006-01-02 15:04:05 +25:00",
      "2006-01-02 15:04:05 +01:60",
      "2006-01-02 15:04:05 +1",
      "2006-01-02T",
      "2006-01-02 15",
      "2006-01-02 15:4",
      "2006-01-02 15:04:5",
      "2006-01-023",
      "2006-01/02",
      "2006-01-02 13:04:05 PM",
      "2006-01-02 00:04:05 AM",
      "12345678901234567890",
      "123456789012.5",
      "1700000000.5.5",
      "1700000000.",
      "-1700000000",
      "20241301",
      "13:04:05",
      "Jan 2",
      "Jan 32 10:00:00",
      "Foo 2 15:04:05",
      "Jan  2 15:04:05 2006 2007",
      "Jan  2 15:04:05 UTC UTC",
      "Mon",
      "Mon, 32 Jan 2006 15:04:05 MST",
      "Mon, 02 Foo 2006 15:04:05 MST",
      "Mon, 02 Jan 206 15:04:05 MST",
      "Mon, 02-Jan 2006 15:04:05 MST",
      "02 Jan 2006 15:04:05 MST extra",
      "13/13/2006",
      "01/02/06",
      "32.01.2006",
      "02/Jan/2006:15:04:05",
      "02/Jan/2006:15:04:05 -07:00",
      "2/Jan/2006:15:04:05 -0700",
      "02/Jan/2006:15:04:05 -0700 x",
      "02/Foo/2006:15:04:05 -0700",
      "02/Jan/2006 15:04:05 -0700",
      "32/Jan/2006:15:04:05 -0700",
      "02/Jan/2006:25:04:05 -0700",
      std::string("2006-01-02\0", 11),
      std::string("17000\0", 6),
  };
  for (const std::string& input : inputs) {
    Result<TimePoint> got = StringToTime(input, kNow);
    // Being in the test body, this ends the whole test at the first input that is accepted. The
    // streamed *got is evaluated only on failure, when a value is present.
    ASSERT_FALSE(got.has_value()) << "input: [" << input << "] gave " << Utc(*got);
    // The message quotes the input untrimmed, so "   " keeps its three blanks and an embedded NUL
    // is kept too.
    EXPECT_EQ(got.error().message, "Bad date format: " + input);
  }
}

// The fallback layout must not need the permissive parser, and the permissive parser leaves the
// access-log form to it.
TEST(StringToTimeTest, AccessLogLayoutStandsAlone) {
  ZoneGuard zone("UTC0");
  // Calls the two parsers directly, since StringToTime tries both and could not show which one
  // accepted a text.
  std::optional<TimePoint> t = ParseAccessLogTime("02/Jan/2006:15:04:05 -0700");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(Utc(*t), "2006-01-02T22:04:05.000000000Z");
  EXPECT_FALSE(ParseDateTime("02/Jan/2006:15:04:05 -0700", kNow).has_value());
  EXPECT_FALSE(ParseAccessLogTime("2006-01-02T15:04:05Z").has_value());
}

TEST(StringToTimeTest, ZonedTimeKeepsTheOffsetAsWritten) {
  // The angle brackets let a POSIX zone name contain a sign and digits. The host is at UTC+2, an
  // offset that no row writes, so a host offset reported as the text's own would show up as a
  // mismatch.
  ZoneGuard zone("<+02>-2");
  using std::chrono::seconds;
  // Offsets are seconds east of UTC: -07:00 is -7 * 3600 = -25200, and +0530 is 5 * 3600 + 30 * 60
  // = 19800. The row without a zone is read at +2, so 18:37:06 becomes 16:37:06 UTC, yet reports
  // no offset.
  const struct {
    std::string text;
    std::string utc;
    std::optional<seconds> offset;
  } cases[] = {
      {"2024-03-18T18:37:06-07:00", "2024-03-19T01:37:06.000000000Z", seconds(-25200)},
      {"2024-03-18T18:37:06Z", "2024-03-18T18:37:06.000000000Z", seconds(0)},
      {"Mon, 18 Mar 2024 18:37:06 CET", "2024-03-18T17:37:06.000000000Z", seconds(3600)},
      {"18/Mar/2024:18:37:06 +0530", "2024-03-18T13:07:06.000000000Z", seconds(19800)},
      // No zone written, or an epoch number: the host's zone, so no offset of the text's own.
      {"2024-03-18 18:37:06", "2024-03-18T16:37:06.000000000Z", std::nullopt},
      {"1710786000", "2024-03-18T18:20:00.000000000Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ZonedTime> got = StringToZonedTime(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(Utc(got->At), c.utc);
    EXPECT_EQ(got->Offset, c.offset);
    // Both entry points must agree on the instant. The clock they use by default does not matter
    // here, as each text has a year or is an epoch number.
    EXPECT_EQ(StringToTime(c.text), Result<TimePoint>(got->At));
  }
  EXPECT_EQ(StringToZonedTime("not a date"), Fail("Bad date format: not a date"));
}

TEST(StringToTimeTest, WithoutExplicitNowUsesTheClock) {
  ZoneGuard zone("UTC0");
  Result<TimePoint> absolute = StringToTime("2006-01-02T15:04:05Z");
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(Utc(*absolute), "2006-01-02T15:04:05.000000000Z");

  // A year-less date is placed within the last year, up to a day ahead of the clock.
  const TimePoint before = system_clock::now();
  Result<TimePoint> yearless = StringToTime("Jan  1 00:00:00");
  ASSERT_TRUE(yearless.has_value());
  // The clock is read again after the call, so this bound cannot be earlier than one based on the
  // now the parser used.
  EXPECT_LE(*yearless, system_clock::now() + std::chrono::hours(24));
  // 1 January of the current year is less than 366 days back even at the end of a leap year; 367
  // leaves a day to spare.
  EXPECT_GT(*yearless, before - std::chrono::days(367));
  // The year depends on the day the test runs and is left out. Flooring to seconds keeps %T from
  // printing a fraction.
  EXPECT_EQ(date::format("%m-%d %T", date::floor<std::chrono::seconds>(*yearless)),
            "01-01 00:00:00");

  Result<TimePoint> bad = StringToTime("not a date");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "Bad date format: not a date");
}

}  // namespace
}  // namespace ostrel::utils

/*
 * Compares the JSON log record, the RFC 3339 time text and the whole-second timestamp with exact
 * expected results, so a change in member order, escaping or rounding shows at once. Times are
 * built from Unix seconds plus nanoseconds, which lets a case sit just before a second boundary or
 * before 1970. The local-zone cases depend on the TZ variable, which the whole process shares, so
 * a guard object has to live around each conversion.
 */
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "eventmanager/eventmonitoring/eventmonitoring.h"

namespace ostrel::eventmonitoring {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point At(int64_t unix_seconds, int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
}

// Keys of both maps are expected in sorted order however they are listed. An empty map drops its
// member, while an empty value inside a map stays.
TEST(EncodeLogLineTest, ExactRecords) {
  const struct {
    const char* label;
    logLine line;
    std::string want;
  } cases[] = {
      {"no tags, no metadata",
       {.Loggroup = "/var/log/app.log",
        .Timestamp = "2024-03-18T18:37:06Z",
        .Message = "say \"hi\"\n<b>"},
       R"({"loggroup":"/var/log/app.log","timestamp":"2024-03-18T18:37:06Z",)"
       R"("message":"say \"hi\"\n\u003cb\u003e"})"},
      {"tags only, sorted",
       {.Loggroup = "g",
        .Timestamp = "t",
        .Message = "m",
        .Tags = {{"os", "linux"}, {"hostname", "web1"}}},
       R"({"loggroup":"g","timestamp":"t","message":"m","tags":{"hostname":"web1","os":"linux"}})"},
      {"metadata only",
       {.Loggroup = "g", .Timestamp = "t", .Message = "m", .Metadata = {{"level", "WARN&"}}},
       R"({"loggroup":"g","timestamp":"t","message":"m","metadata":{"level":"WARN\u0026"}})"},
      {"both, empty values kept",
       {.Loggroup = "g",
        .Timestamp = "t",
        .Message = "",
        .Tags = {{"b", ""}, {"a", "1"}},
        .Metadata = {{"z", "\xff"}, {"y", "\t"}}},
       R"({"loggroup":"g","timestamp":"t","message":"","tags":{"a":"1","b":""},)"
       R"("metadata":{"y":"\t","z":"\ufffd"}})"},
      {"empty record", {}, R"({"loggroup":"","timestamp":"","message":""})"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = EncodeLogLine(c.line);
    ASSERT_TRUE(got.has_value()) << c.label;
    EXPECT_EQ(*got, c.want) << c.label;
  }
}

// The whole offset shifts the clock, but only its minutes are shown: 5:45:30 turns 18:37:06 into
// 00:22:36 of the next day, marked +05:45. An offset of -30 s truncates to zero minutes, hence
// "+00:00" and not "Z".
TEST(FormatRFC3339Test, WholeSecondsInTheGivenOffset) {
  const struct {
    int64_t unix_seconds;
    int64_t nanos;
    int64_t offset;
    std::string want;
  } cases[] = {
      {1710787026, 0, 0, "2024-03-18T18:37:06Z"},
      {1710787026, 999999999, 0, "2024-03-18T18:37:06Z"},
      {1710787026, 0, 3600, "2024-03-18T19:37:06+01:00"},
      {1710787026, 0, -(5 * 3600 + 30 * 60), "2024-03-18T13:07:06-05:30"},
      {1710806399, 0, 3600, "2024-03-19T00:59:59+01:00"},
      {1710720000, 0, -3600, "2024-03-17T23:00:00-01:00"},
      {1710787026, 0, 14 * 3600, "2024-03-19T08:37:06+14:00"},
      {1710787026, 0, 5 * 3600 + 45 * 60 + 30, "2024-03-19T00:22:36+05:45"},
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {-1, 500000000, 0, "1969-12-31T23:59:59Z"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {-2208988800, 0, 0, "1900-01-01T00:00:00Z"},
      {1710787026, 0, -30, "2024-03-18T18:36:36+00:00"},
      // Offsets of two-digit hours and beyond.
      {0, 0, 100 * 3600, "1970-01-05T04:00:00+100:00"},
      {0, 0, -(99 * 3600 + 59 * 60), "1969-12-27T20:01:00-99:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(At(c.unix_seconds, c.nanos), seconds(c.offset)), c.want)
        << c.unix_seconds << " " << c.offset;
  }
}

// Runs a test in a given local zone and puts the previous one back afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not read TZ again by itself, so the change is announced here and again on
    // restoring.
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which is restored differently from a TZ set to an empty
  // text.
  std::optional<std::string> old_;
};

// POSIX zone texts count the offset westward: "<+01>-1" is one hour east of UTC and prints as
// +01:00.
TEST(FormatRFC3339Test, LocalZone) {
  const struct {
    const char* tz;
    std::string want;
  } cases[] = {
      {"UTC0", "2024-03-18T18:37:06Z"},
      {"<+01>-1", "2024-03-18T19:37:06+01:00"},
      {"<-0530>5:30", "2024-03-18T13:07:06-05:30"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(FormatRFC3339Local(At(1710787026, 250000000)), c.want) << c.tz;
  }
}

// Rounding goes down, not toward zero: -0.5 s gives -1000000, where truncation would give 0.
TEST(WholeSecondMicrosTest, TruncatesToTheSecond) {
  EXPECT_EQ(WholeSecondMicros(At(1710787026, 999999999)), 1710787026000000);
  EXPECT_EQ(WholeSecondMicros(At(1710787026)), 1710787026000000);
  EXPECT_EQ(WholeSecondMicros(At(0, 1)), 0);
  EXPECT_EQ(WholeSecondMicros(At(-1, 500000000)), -1000000);
}

}  // namespace
}  // namespace ostrel::eventmonitoring

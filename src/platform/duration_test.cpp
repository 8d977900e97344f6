/*
 * Checks ParseDuration through two tables, one of accepted texts with their exact nanosecond
 * counts and one of rejected texts with their exact messages. Both loops also ask IsDuration about
 * the same text, so the two functions cannot drift apart unnoticed. Many rows sit right at the
 * edges of the signed 64-bit range, where the parser's unsigned accumulation matters.
 */
#include "platform/duration.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

using std::chrono::nanoseconds;

TEST(ParseDurationTest, AcceptsGoDurationForms) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // The range is lopsided: a magnitude of 2^63 is valid with a minus sign and an overflow without
  // one.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Units may come in any order: 10.5s4m is 10.5 s plus 240 s, or 250.5 s. The row
  // 9007199254740993ns is 2^53 + 1, which a double cannot represent, so it holds only while whole
  // numbers stay in integer arithmetic. In the last row the hours and minutes make 9223372020 s,
  // and adding 16.854775808 s gives exactly 2^63 ns.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"30s", 30'000'000'000},
      {"1478s", 1'478'000'000'000},
      {"-5s", -5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-0.5s", -500'000'000},
      {"5.0s", 5'000'000'000},
      {"5.6s", 5'600'000'000},
      {"5.s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},
      {"12\u03bcs", 12'000},
      {"13ms", 13'000'000},
      {"15m", 900'000'000'000},
      {"16h", 57'600'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"10.5s4m", 250'500'000'000},
      {"-2m3.4s", -123'400'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"39h9m14.425s", 140'954'425'000'000},
      {"1.5h", 5'400'000'000'000},
      // Fractions of an hour are exact to the nanosecond.
      {"0.3333333333333333333h", 1'200'000'000'000},
      {"0.830103483285477580700h", 2'988'372'539'827},
      // Digits beyond 63 bits of fraction only stop adding precision.
      {"0.100000000000000000000h", 360'000'000'000},
      {"9007199254740993ns", 9'007'199'254'740'993},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, nanoseconds{c.want});
    EXPECT_TRUE(IsDuration(c.text));
  }
}

TEST(ParseDurationTest, RejectsWithGoMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A unit runs up to the next digit or dot, so a trailing space becomes part of it ("s "), while
  // a leading space is an invalid duration. In 1.5.5s the second dot leaves an empty unit, hence
  // "missing unit". The sum 9223372036854775807ns1ns reaches 2^63, which passes the running total
  // check and fails at the final check for positive values. The "\xff" "ff" literal is split
  // because a hex escape would otherwise swallow the following f characters.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h3", R"(time: missing unit in duration "1h3")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"2\\", R"(time: unknown unit "\\" in duration "2\\")"},
      // Control and non-ASCII bytes are shown one by one.
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"1\ts", R"(time: unknown unit "\x09s" in duration "1\x09s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      // Two halves of the range that would wrap around to zero in 64 bits.
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    // The count is streamed only if parsing unexpectedly succeeded, which is when dereferencing
    // the result is valid.
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_FALSE(IsDuration(c.text));
  }
}

}  // namespace
}  // namespace ostrel::platform

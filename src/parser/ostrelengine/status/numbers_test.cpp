/*
 * Checks both number parsers against tables that pair a text with the whole Result expected from
 * it, so a refused text is compared by its error and not just by having failed. The expected
 * errors for the table rows come from two small helpers that spell out the messages themselves.
 * The float parser is then run on 200,000 generated texts and compared with std::from_chars.
 */
#include "parser/ostrelengine/status/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/procfs_testing.h"  // prints a Result when a comparison fails

namespace ostrel::parser::ostrelengine::status {
namespace {

// Taken from numeric_limits because -9223372036854775808 can't be written directly: the minus
// applies to 9223372036854775808, which is already too large for a signed 64-bit literal.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

struct IntegerCase {
  std::string text;
  int bits;
  Result<int64_t> want;
};

// Quotes the text whole, so it only matches the parser for texts of up to 64 bytes; longer ones
// are cut in the real message.
std::unexpected<Error> Syntax(const std::string& text) {
  return Fail("parsing \"" + text + "\": invalid syntax");
}
std::unexpected<Error> Range(const std::string& text) {
  return Fail("parsing \"" + text + "\": value out of range");
}

TEST(ParseInteger, BasesSignsUnderscoresAndWidths) {
  // The width rows sit on both sides of the limit: for 32 bits it is 2^31 = 2147483648, accepted
  // with a minus and refused without. "0x" is too short to count as a prefix, so it is read as an
  // octal 0 followed by an "x", which is no octal digit.
  const IntegerCase cases[] = {
      {"0", 32, 0},
      {"42", 32, 42},
      {"+42", 32, 42},
      {"-42", 32, -42},
      {"1_000_000", 32, 1000000},
      {"0x1f", 32, 31},
      {"0X1F", 32, 31},
      {"-0x10", 32, -16},
      {"0x_1f", 32, 31},  // the prefix counts as a digit before an underscore
      {"0o17", 32, 15},
      {"0O17", 32, 15},
      {"017", 32, 15},  // a leading zero alone means octal
      {"0_17", 32, 15},
      {"00", 32, 0},
      {"0b101", 32, 5},
      {"-0b1_01", 32, -5},
      {"2147483647", 32, 2147483647},
      {"-2147483648", 32, -2147483648LL},
      {"0x7fffffff", 32, 2147483647},
      {"-0x80000000", 32, -2147483648LL},
      {"9223372036854775807", 64, kMax64},
      {"-9223372036854775808", 64, kMin64},
      {"2147483648", 32, Range("2147483648")},
      {"-2147483649", 32, Range("-2147483649")},
      {"0x80000000", 32, Range("0x80000000")},
      {"9223372036854775808", 64, Range("9223372036854775808")},
      {"-9223372036854775809", 64, Range("-9223372036854775809")},
      {"99999999999999999999999", 64, Range("99999999999999999999999")},
      {"", 32, Syntax("")},
      {"-", 32, Syntax("-")},
      {"+-1", 32, Syntax("+-1")},
      {" 1", 32, Syntax(" 1")},
      {"1 ", 32, Syntax("1 ")},
      {"1.0", 32, Syntax("1.0")},
      {"08", 32, Syntax("08")},  // 8 is no octal digit
      {"0x", 32, Syntax("0x")},
      {"0x_", 32, Syntax("0x_")},
      {"0b2", 32, Syntax("0b2")},
      {"0xg", 32, Syntax("0xg")},
      {"_1", 32, Syntax("_1")},
      {"1_", 32, Syntax("1_")},
      {"1__0", 32, Syntax("1__0")},
      {"abc", 32, Syntax("abc")},
      // A bad character after an overflow is still a syntax error.
      {"99999999999999999999999x", 64, Syntax("99999999999999999999999x")},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" in " + std::to_string(c.bits) + " bits");
    EXPECT_EQ(ParseInteger(c.text, c.bits), c.want);
  }
}

TEST(ParseInteger, ALongValueIsQuotedShort) {
  // In decimal the first "z" is already a bad digit, so the length matters only to the message: 64
  // bytes quoted, then the full count of 100.
  const std::string text(100, 'z');
  EXPECT_EQ(ParseInteger(text, 64),
            Result<int64_t>(std::unexpected(
                Error{"parsing \"" + std::string(64, 'z') + "\"... (100 bytes): invalid syntax"})));
}

struct FloatCase {
  std::string text;
  Result<float> want;
};

TEST(ParseFloat32, DecimalNumbersRoundedTo32Bits) {
  // 16777217 is 2^24 + 1, one past the exact integers, so it takes the general conversion and the
  // tie goes to the even 16777216.
  const FloatCase cases[] = {
      {"0", 0.0f},
      {"0.5", 0.5f},
      {"+0.5", 0.5f},
      {"-0.25", -0.25f},
      {".5", 0.5f},
      {"5.", 5.0f},
      {"12", 12.0f},
      {"1e3", 1000.0f},
      {"1E-3", 0.001f},
      {"2.5e+2", 250.0f},
      {"0.1", 0.1f},  // the float nearest 0.1, not the double
      {"16777217", 16777216.0f},
      {"3.4028234e38", std::numeric_limits<float>::max()},
      {"-3.4028234e38", -std::numeric_limits<float>::max()},
      {"1e-40", 1e-40f},  // subnormal
      {"1e-50", 0.0f},    // too small: zero
      {"0.00000000000000000000000000000000000000000000000000001", 0.0f},
      {"3.5e38", Range("3.5e38")},
      {"-1e39", Range("-1e39")},
      {"100000000000000000000000000000000000000000",
       Range("100000000000000000000000000000000000000000")},
      {"1e999999999999", Range("1e999999999999")},
      {"", Syntax("")},
      {"-", Syntax("-")},
      {".", Syntax(".")},
      {"e5", Syntax("e5")},
      {"1e", Syntax("1e")},
      {"1e+", Syntax("1e+")},
      {"0.5=x", Syntax("0.5=x")},
      {"1,5", Syntax("1,5")},
      {" 1", Syntax(" 1")},
      {"1 ", Syntax("1 ")},
      {"inf", Syntax("inf")},
      {"NaN", Syntax("NaN")},
      {"0x1p3", Syntax("0x1p3")},
      {"1_0", Syntax("1_0")},
      {"--1", Syntax("--1")},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(ParseFloat32(c.text), c.want);
  }
  // The sign of a zero survives.
  EXPECT_TRUE(std::signbit(*ParseFloat32("-0")));
  // Equality can't show this, since -0.0f == 0.0f. Here the zero comes from the underflow branch
  // (order -50), while "-0" takes the exact shortcut.
  EXPECT_TRUE(std::signbit(*ParseFloat32("-1e-50")));
}

// Most values take a shortcut (an exact integer divided by an exact power of ten); it must give
// the same float as a correctly rounded conversion, for every mix of digits and exponents.
TEST(ParseFloat32, AgreesWithACorrectlyRoundedConversion) {
  // A fixed seed gives the same texts on every run. It must not be zero, or the shifts and xors
  // would yield zero for ever.
  uint64_t state = 12345;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 200000; ++i) {
    std::string text = std::to_string(next() % 100000000);
    // A point equal to the size means no point at all; 0 gives a form such as ".123".
    const size_t point = next() % (text.size() + 1);
    if (point < text.size()) text.insert(point, ".");
    if (next() % 4 == 0) text += "e" + std::to_string(static_cast<int>(next() % 31) - 15);
    float want = 0;
    // The result code can be ignored: at most eight digits with an exponent from -15 to 15 stay
    // well inside a float's range.
    std::from_chars(text.data(), text.data() + text.size(), want);
    SCOPED_TRACE(text);
    // Stops at the first mismatch instead of reporting up to 200,000 of them.
    ASSERT_EQ(ParseFloat32(text), Result<float>(want));
  }
}

}  // namespace
}  // namespace ostrel::parser::ostrelengine::status

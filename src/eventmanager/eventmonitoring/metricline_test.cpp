/*
 * Pins the exact text of metric lines and log lines, and the kind names and plain texts of metric
 * values. A parameterized table covers the value part alone, with a fixed timestamp, name and
 * empty tags, while separate tests cover the line start, appending and refused kinds. Fixed-point
 * output is also compared with snprintf over pseudo-random bit patterns, since a table can hold
 * only a few roundings. The expected number texts differ by function on purpose: a metric line
 * writes 12.5 as 12.500000, the plain text keeps 12.5.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "eventmanager/eventmonitoring/eventmonitoring.h"

namespace ostrel::eventmonitoring {
namespace {

using namespace std::string_literals;

constexpr int64_t kT = 1710787026000000;  // 2024-03-18T18:37:06Z
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct LineCase {
  const char* label;
  MetricValue value;
  bool quote;
  std::string want;  // the text after "<ts>// m{} "
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.label;
}

class MetricValueTest : public ::testing::TestWithParam<LineCase> {};

// Tags are empty and the name is fixed, so whatever follows "m{} " comes from the value and the
// quote flag alone.
TEST_P(MetricValueTest, WritesTheValueForm) {
  const LineCase& c = GetParam();
  std::string out;
  Result<> got = AppendMetricLine(out, kT, "m", {}, c.value, c.quote);
  // The streamed part is evaluated only when the assertion fails, so error() is not called on a
  // success.
  ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().message;
  EXPECT_EQ(out, "1710787026000000// m{} " + c.want) << c.label;
}

// The two ties are exact in binary: 0.0078125 lies halfway between 0.007812 and 0.007813 and goes
// to the even 2, 0.0234375 goes up to the even 8. 1e23 and 16777217.0f show the value actually
// stored, not the literal. Among strings, a sign, an exponent or a point without digits on both
// sides leads to quotes, and so does an empty text.
INSTANTIATE_TEST_SUITE_P(
    Forms, MetricValueTest,
    ::testing::Values(
        // integers of 16 bits and more, both signs
        LineCase{"int16 min", int16_t{-32768}, false, "-32768"},
        LineCase{"uint16 max", uint16_t{65535}, false, "65535"},
        LineCase{"int32 min", std::numeric_limits<int32_t>::min(), false, "-2147483648"},
        LineCase{"uint32 max", std::numeric_limits<uint32_t>::max(), false, "4294967295"},
        LineCase{"int64 min", std::numeric_limits<int64_t>::min(), false, "-9223372036854775808"},
        LineCase{"uint64 max", std::numeric_limits<uint64_t>::max(), false, "18446744073709551615"},
        LineCase{"zero", int64_t{0}, false, "0"},
        // floating point: six decimals of the exact binary value
        LineCase{"double", 12.5, false, "12.500000"},
        LineCase{"negative", -3.25, false, "-3.250000"},
        LineCase{"rounded up", 1.0000005, false, "1.000001"},
        LineCase{"tie to even, down", 0.0078125, false, "0.007812"},
        LineCase{"tie to even, up", 0.0234375, false, "0.023438"},
        LineCase{"below the last decimal", 1e-7, false, "0.000000"},
        LineCase{"negative below the last decimal", -1e-7, false, "-0.000000"},
        LineCase{"negative zero", -0.0, false, "-0.000000"}, LineCase{"NaN", kNaN, false, "NaN"},
        LineCase{"+Inf", kInf, false, "+Inf"}, LineCase{"-Inf", -kInf, false, "-Inf"},
        LineCase{"1e21 with all digits", 1e21, false, "1000000000000000000000.000000"},
        LineCase{"1e23 exact binary value", 1e23, false, "99999999999999991611392.000000"},
        LineCase{"float 0.1 from its own value", 0.1f, false, "0.100000"},
        LineCase{"float 2^24+1 is not representable", 16777217.0f, false, "16777216.000000"},
        LineCase{"float max", std::numeric_limits<float>::max(), false,
                 "340282346638528859811704183484516925440.000000"},
        LineCase{"float NaN", std::numeric_limits<float>::quiet_NaN(), false, "NaN"},
        LineCase{"float -Inf", -std::numeric_limits<float>::infinity(), false, "-Inf"},
        // strings: bare when they are digits with an optional fraction
        LineCase{"decimal string", "2.5"s, false, "2.5"},
        LineCase{"leading zeros", "007"s, false, "007"},
        LineCase{"long digits", "12345678901234567890123"s, false, "12345678901234567890123"},
        LineCase{"string_view", std::string_view("42"), false, "42"},
        LineCase{"version", "2.0.3"s, false, R"("2.0.3")"},
        LineCase{"exponent", "1.5e3"s, false, R"("1.5e3")"},
        LineCase{"negative", "-3"s, false, R"("-3")"},
        LineCase{"plus sign", "+3"s, false, R"("+3")"},
        LineCase{"leading point", ".5"s, false, R"(".5")"},
        LineCase{"trailing point", "5."s, false, R"("5.")"},
        LineCase{"space", "5 "s, false, R"("5 ")"}, LineCase{"empty", ""s, false, R"("")"},
        LineCase{"quote and line feed", "say \"hi\"\nbye"s, false, R"("say \"hi\"\nbye")"},
        LineCase{"Go quoting of control and invalid bytes", "\a\x7f\xff\u00e9"s, false,
                 "\"\\a\\x7f\\xff\u00e9\""},
        // the quote flag
        LineCase{"quoted decimal string", "2.5"s, true, R"("2.5")"},
        LineCase{"quoted text", "a b"s, true, R"("a b")"},
        LineCase{"quoted unsigned", uint64_t{1234}, true, R"("1234")"},
        LineCase{"quoted negative", int32_t{-7}, true, R"("-7")"},
        LineCase{"quoted double", 12.5, true, R"("12.500000")"},
        LineCase{"quoted NaN", kNaN, true, R"("NaN")"}),
    [](const ::testing::TestParamInfo<LineCase>& info) {
      // Test names must be unique and may hold only letters, digits and underscores. The labels
      // contain spaces and "negative" occurs twice, so the index is used.
      return "Case" + std::to_string(info.index);
    });

// The kind is checked before the line start is written, so a refusal leaves the buffer as it was.
// The quote flag does not make such a kind acceptable.
TEST(MetricLineTest, RejectsKindsWithoutALineForm) {
  const MetricValue rejected[] = {
      std::monostate{}, true, false, int8_t{1}, uint8_t{1}, OtherValue{"slice", "[1 2]"},
  };
  for (bool quote : {false, true}) {
    for (const MetricValue& value : rejected) {
      // Text already in the buffer makes a partly written line visible, tags included.
      std::string out = "kept";
      Result<> got = AppendMetricLine(out, kT, "m", {{"a", "b"}}, value, quote);
      ASSERT_FALSE(got.has_value()) << KindName(value);
      EXPECT_EQ(got.error().message, "Bad type of value");
      EXPECT_EQ(out, "kept") << KindName(value);
    }
  }
}

// Tags come out sorted by key, with comma, equals sign and closing brace percent-encoded. A tag
// with an empty value is left out here, unlike in the JSON record. Zero and negative timestamps
// are written as they are.
TEST(MetricLineTest, WholeLines) {
  const struct {
    int64_t ts;
    std::string_view name;
    utils::Tags tags;
    MetricValue value;
    std::string want;
  } cases[] = {
      {kT, "name", {}, int64_t{42}, "1710787026000000// name{} 42"},
      {kT,
       "ostrelagent_uptime",
       {{"hostname", "web1"}, {"_morva", "tavo"}},
       12.5,
       "1710787026000000// ostrelagent_uptime{_morva=tavo,hostname=web1} 12.500000"},
      {0, "a.b-c", {{"v", "x,y=z}"}, {"empty", ""}}, uint16_t{3}, "0// a.b-c{v=x%2Cy%3Dz%7D} 3"},
      {-5, "n", {{"b", "2"}, {"a", "1"}}, "ok"s, R"(-5// n{a=1,b=2} "ok")"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendMetricLine(out, c.ts, c.name, c.tags, c.value, false).has_value());
    EXPECT_EQ(out, c.want);
  }
}

// The line feed in the expected text is the caller's: the function adds none, neither before nor
// after its own line.
TEST(MetricLineTest, AppendsToTheBuffer) {
  std::string out = "1// a{} 1\n";
  ASSERT_TRUE(AppendMetricLine(out, 2, "b", {}, 2.0, false).has_value());
  EXPECT_EQ(out, "1// a{} 1\n2// b{} 2.000000");
}

// The C library's %f is correctly rounded, so it serves as the reference for the fixed-point
// form over values of every magnitude, float and double.
TEST(MetricLineTest, FixedPointMatchesCorrectRounding) {
  // A fixed seed gives the same sequence on every run, so a failing value can be reproduced.
  std::mt19937_64 random(20240318);
  for (int i = 0; i < 20000; ++i) {
    MetricValue value;
    double as_double;
    const uint64_t bits = random();
    if (i % 3 == 0) {
      float f;
      const auto low = static_cast<uint32_t>(bits);
      // Copying raw bits spreads the values over all exponents, which a uniform distribution over
      // a range would not do.
      std::memcpy(&f, &low, sizeof f);
      value = f;
      // Widening to double is exact, so snprintf sees the same value that the float form must
      // print.
      as_double = f;
    } else if (i % 3 == 1) {
      std::memcpy(&as_double, &bits, sizeof as_double);
      value = as_double;
    } else {  // values near the sixth decimal, where rounding decides
      // Gives multiples of 1/128 from -78125 up to just below 78125. An odd numerator always ends
      // in 5 at the seventh decimal, an exact tie: 3 / 128 = 0.0234375 must become 0.023438.
      as_double = static_cast<double>(static_cast<int64_t>(bits % 20000000) - 10000000) / 128.0;
      value = as_double;
    }
    // Random bits also form NaN and infinities, which the C library spells differently ("nan",
    // "inf"); the table above covers them.
    if (!std::isfinite(as_double)) continue;
    // The largest double has 309 digits before the point; with sign, point, six decimals and the
    // terminator that is 318 characters.
    char want[400];
    std::snprintf(want, sizeof want, "%.6f", as_double);
    std::string out;
    ASSERT_TRUE(AppendMetricLine(out, 0, "m", {}, value, false).has_value());
    ASSERT_EQ(out, std::string("0// m{} ") + want) << KindName(value);
  }
}

// Line feeds and tabs in the message become escapes, so one message stays on one line. Angle
// brackets stay as they are, while the JSON record escapes them.
TEST(LogLineTest, QuotesTheMessage) {
  const struct {
    utils::Tags tags;
    std::string_view message;
    std::string want;
  } cases[] = {
      {{}, "", R"(1710787026000000// app{} "")"},
      {{{"hostname", "h"}},
       "say \"hi\"\n<b>",
       R"(1710787026000000// app{hostname=h} "say \"hi\"\n<b>")"},
      {{}, "12", R"(1710787026000000// app{} "12")"},  // never bare
      {{}, "tab\there\\", R"(1710787026000000// app{} "tab\there\\")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendLogLine(out, kT, "app", c.tags, c.message);
    EXPECT_EQ(out, c.want);
  }
}

// Floats use the shortest text that reads back as the same value, so 0.1f gives "0.1" and not the
// digits of its widened double. The exponent form starts at 1e21 and below 0.0001, and cases on
// both sides of each limit hold it in place. The 8-bit kinds, refused in a metric line, still have
// a name and print as numbers, not characters.
TEST(KindNameTest, NamesAndDefaultTexts) {
  const struct {
    MetricValue value;
    std::string kind;
    std::string text;
  } cases[] = {
      {std::monostate{}, "<nil>", "<nil>"},
      {true, "bool", "true"},
      {false, "bool", "false"},
      {int8_t{-5}, "int8", "-5"},
      {uint8_t{200}, "uint8", "200"},
      {int16_t{-300}, "int16", "-300"},
      {uint16_t{300}, "uint16", "300"},
      {int32_t{-70000}, "int32", "-70000"},
      {uint32_t{70000}, "uint32", "70000"},
      {int64_t{-1}, "int64", "-1"},
      {uint64_t{18446744073709551615u}, "uint64", "18446744073709551615"},
      {0.1f, "float32", "0.1"},
      {12.5, "float64", "12.5"},
      {-0.0, "float64", "-0"},
      {1e20, "float64", "100000000000000000000"},
      {1e21, "float64", "1e+21"},
      {0.0001, "float64", "0.0001"},
      {0.00001, "float64", "1e-05"},
      {1.5e-300, "float64", "1.5e-300"},
      {kNaN, "float64", "NaN"},
      {kInf, "float64", "+Inf"},
      {-kInf, "float64", "-Inf"},
      {"text"s, "string", "text"},
      {std::string_view("view"), "string", "view"},
      {OtherValue{"slice", "[1 2]"}, "slice", "[1 2]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindName(c.value), c.kind) << c.text;
    EXPECT_EQ(ValueText(c.value), c.text) << c.kind;
  }
}

}  // namespace
}  // namespace ostrel::eventmonitoring

#include "parser/ostrelengine/status/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace ostrel::parser::ostrelengine::status {
namespace {

// Error texts quote the value, but a value can be as long as a line: a few dozen bytes are
// enough to recognise it in a log.
constexpr size_t kQuoteLimit = 64;

std::string Quoted(std::string_view text) {
  if (text.size() <= kQuoteLimit) return fmt::format("\"{}\"", text);
  return fmt::format("\"{}\"... ({} bytes)", text.substr(0, kQuoteLimit), text.size());
}

std::unexpected<Error> SyntaxError(std::string_view text) {
  return Failf("parsing {}: invalid syntax", Quoted(text));
}

std::unexpected<Error> RangeError(std::string_view text) {
  return Failf("parsing {}: value out of range", Quoted(text));
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Integers up to 2^24 and powers of ten up to 10^10 (5^10 < 2^24) are exact in a float.
constexpr uint32_t kMaxExactMantissa = uint32_t{1} << 24;
constexpr int64_t kMaxExactPower = 10;
constexpr float kPowersOfTen[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                  1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

}  // namespace

Result<int64_t> ParseInteger(std::string_view text, int bits) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return SyntaxError(text);

  unsigned base = 10;
  // Whether the last character read counts as a digit: an underscore must sit between digits,
  // and a base prefix counts as one ("0x_1f" is fine, "0x_" and "1__0" are not).
  bool afterDigit = false;
  bool sawDigit = false;
  if (s.size() >= 3 && s[0] == '0' &&
      (Lower(s[1]) == 'x' || Lower(s[1]) == 'o' || Lower(s[1]) == 'b')) {
    base = Lower(s[1]) == 'x' ? 16 : Lower(s[1]) == 'o' ? 8 : 2;
    s.remove_prefix(2);
    afterDigit = true;
  } else if (s[0] == '0') {
    // A leading zero means octal; the zero itself is a digit of the number.
    base = 8;
    s.remove_prefix(1);
    afterDigit = sawDigit = true;
  }

  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      if (!afterDigit) return SyntaxError(text);
      afterDigit = false;
      continue;
    }
    const unsigned d = static_cast<unsigned>(DigitValue(c));
    if (d >= base) return SyntaxError(text);
    afterDigit = sawDigit = true;
    // On overflow keep going: a later bad character still makes it a syntax error.
    overflow |= __builtin_mul_overflow(magnitude, base, &magnitude);
    overflow |= __builtin_add_overflow(magnitude, d, &magnitude);
  }
  if (!sawDigit || !afterDigit) return SyntaxError(text);

  const uint64_t limit = uint64_t{1} << (bits - 1);  // |minimum|; the maximum is one less
  if (overflow || magnitude > limit || (!negative && magnitude == limit)) return RangeError(text);
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

Result<float> ParseFloat32(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }

  // Check the form ourselves: from_chars would also take "inf", "nan" and stop early on
  // trailing text. On the way, find the decimal order of magnitude, which tells an overflow
  // from an underflow when the conversion says the value is out of range.
  size_t i = 0;
  int64_t intDigits = 0;     // significant digits before the point
  int64_t leadingZeros = 0;  // zeros right after the point, while no significant digit yet
  bool significant = false;  // a non-zero digit seen
  bool anyDigit = false;
  // The digits as one integer, as long as it stays exact in a float, and how many of them follow
  // the point: most values ("0.125", "12.500000") are then one exact division away.
  uint32_t mantissa = 0;
  bool mantissaExact = true;
  int64_t fractionDigits = 0;
  auto addDigit = [&](char c) {
    const uint32_t d = static_cast<uint32_t>(c - '0');
    if (mantissa > (kMaxExactMantissa - d) / 10) {
      mantissaExact = false;
    } else {
      mantissa = mantissa * 10 + d;
    }
  };
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    anyDigit = true;
    if (s[i] != '0') significant = true;
    if (significant) ++intDigits;
    addDigit(s[i]);
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && IsDigit(s[i]); ++i) {
      anyDigit = true;
      if (!significant && s[i] == '0') ++leadingZeros;
      if (s[i] != '0') significant = true;
      addDigit(s[i]);
      ++fractionDigits;
    }
  }
  if (!anyDigit) return SyntaxError(text);
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negativeExponent = s[i++] == '-';
    const size_t start = i;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Clamped: any exponent this large is out of every float's range anyway.
      if (exponent < 1'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (i == start) return SyntaxError(text);
    if (negativeExponent) exponent = -exponent;
  }
  if (i != s.size()) return SyntaxError(text);

  // Both operands are exact floats, so one IEEE operation gives the correctly rounded value,
  // the same as the general conversion below.
  const int64_t scale = exponent - fractionDigits;
  if (mantissaExact && scale >= -kMaxExactPower && scale <= kMaxExactPower) {
    const float m = static_cast<float>(mantissa);
    const float value = scale < 0 ? m / kPowersOfTen[-scale] : m * kPowersOfTen[scale];
    return negative ? -value : value;
  }

  float value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // The value is d.ddd x 10^order; a non-positive order means it is below 1, so it was too
    // small rather than too large.
    const int64_t order = intDigits > 0 ? intDigits - 1 + exponent : -leadingZeros - 1 + exponent;
    if (order >= 0) return RangeError(text);
    value = 0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return SyntaxError(text);
  }
  return negative ? -value : value;
}

}  // namespace ostrel::parser::ostrelengine::status

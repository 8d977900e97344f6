#include "platform/duration.h"

#include <cstdint>
#include <string>

namespace ostrel::platform {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

// Quotes a text for a duration error. Unlike Quote, every control or non-ASCII byte becomes \xNN,
// so a stray "µ" shows as \xc2\xb5: the texts people mistype here are short ASCII words, and the
// byte view says exactly what the file holds.
std::string QuoteBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

std::unexpected<Error> Invalid(std::string_view original) {
  return Failf("time: invalid duration {}", QuoteBytes(original));
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Consumes the leading digits of `rest`; false when the number goes beyond 2^63.
bool LeadingInt(std::string_view& rest, uint64_t& value) {
  value = 0;
  size_t i = 0;
  for (; i < rest.size() && IsDigit(rest[i]); ++i) {
    if (value > kLimit / 10) return false;
    value = value * 10 + static_cast<uint64_t>(rest[i] - '0');
    if (value > kLimit) return false;
  }
  rest.remove_prefix(i);
  return true;
}

// Consumes the digits after a decimal point. Digits beyond what fits in 63 bits only stop adding
// precision: they can never make a fraction overflow.
void LeadingFraction(std::string_view& rest, uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool saturated = false;
  size_t i = 0;
  for (; i < rest.size() && IsDigit(rest[i]); ++i) {
    if (saturated) continue;
    if (value > (kLimit - 1) / 10) {
      saturated = true;
      continue;
    }
    uint64_t next = value * 10 + static_cast<uint64_t>(rest[i] - '0');
    if (next > kLimit) {
      saturated = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  rest.remove_prefix(i);
}

// Nanoseconds per unit; 0 for an unknown unit.
uint64_t UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  // Both the micro sign U+00B5 and the Greek small letter mu U+03BC are accepted for "µs".
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return std::chrono::nanoseconds{0};
  if (rest.empty()) return Invalid(text);

  // The magnitude is accumulated unsigned up to 2^63 so that the most negative duration, whose
  // magnitude has no positive counterpart, still parses.
  uint64_t total = 0;
  while (!rest.empty()) {
    if (!(rest.front() == '.' || IsDigit(rest.front()))) return Invalid(text);

    size_t before = rest.size();
    uint64_t whole = 0;
    if (!LeadingInt(rest, whole)) return Invalid(text);
    bool has_whole = rest.size() != before;

    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!rest.empty() && rest.front() == '.') {
      rest.remove_prefix(1);
      before = rest.size();
      LeadingFraction(rest, fraction, scale);
      has_fraction = rest.size() != before;
    }
    if (!has_whole && !has_fraction) return Invalid(text);  // ".s", "-.s"

    size_t unit_length = 0;
    while (unit_length < rest.size() && rest[unit_length] != '.' && !IsDigit(rest[unit_length])) {
      ++unit_length;
    }
    if (unit_length == 0) return Failf("time: missing unit in duration {}", QuoteBytes(text));
    std::string_view unit_text = rest.substr(0, unit_length);
    rest.remove_prefix(unit_length);
    uint64_t unit = UnitNanoseconds(unit_text);
    if (unit == 0) {
      return Failf("time: unknown unit {} in duration {}", QuoteBytes(unit_text), QuoteBytes(text));
    }

    if (whole > kLimit / unit) return Invalid(text);
    uint64_t value = whole * unit;
    if (fraction > 0) {
      // Doubles keep fractions of an hour exact to the nanosecond: fraction / scale < 1, so the
      // product stays below 3.6e12.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (value > kLimit) return Invalid(text);
    }
    if (value > kLimit - total) return Invalid(text);
    total += value;
  }
  if (negative) {
    // Two's complement negation of a magnitude up to 2^63.
    return std::chrono::nanoseconds{static_cast<int64_t>(uint64_t{0} - total)};
  }
  if (total > kLimit - 1) return Invalid(text);
  return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

bool IsDuration(std::string_view text) {
  return ParseDuration(text).has_value();
}

}  // namespace ostrel::platform

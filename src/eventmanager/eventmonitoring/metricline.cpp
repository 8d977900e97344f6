// Metric lines and log lines in the Warp 10 input form "<ts>// <name>{<tags>} <value>".
//
// Every reading of every source passes through AppendMetricLine, so it writes straight into the
// caller's buffer: no temporary strings for the timestamp, the tags or a number.
#include <charconv>
#include <cmath>
#include <iterator>
#include <type_traits>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "eventmanager/eventmonitoring/eventmonitoring.h"
#include "platform/quote.h"

namespace ostrel::eventmonitoring {
namespace {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

template <typename T>
constexpr bool kIsInteger =
    std::is_same_v<T, int16_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, int32_t> ||
    std::is_same_v<T, uint32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>;

template <typename T>
constexpr bool kIsFloat = std::is_same_v<T, float> || std::is_same_v<T, double>;

template <typename T>
constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

// Booleans and 8-bit integers have no line form: the platform would read them as something
// else (a byte is usually a character, not a count). A missing value or one a dynamic source
// could not map has nothing to write.
bool Accepted(const MetricValue& value) {
  return std::visit([]<typename T>(const T&) { return kIsInteger<T> || kIsFloat<T> || kIsText<T>; },
                    value);
}

// A number written bare: digits, optionally a point and more digits. "1.5e3", "-3", ".5" and
// "5." are not, so they get quoted.
bool IsBareNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (!digits()) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  ++i;
  return digits() && i == s.size();
}

// Fixed point with six decimals of the exact binary value, correctly rounded (ties to even),
// the way Go's %f writes it: "-0.000000" for negative zero, "NaN", "+Inf", "-Inf".
template <typename F>
void AppendFixed(std::string& out, F value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
  } else {
    // A float is formatted as a float: widening is exact, so the digits are those of its own
    // value (0.1f gives 0.100000).
    fmt::format_to(std::back_inserter(out), FMT_COMPILE("{:.6f}"), value);
  }
}

template <typename I>
void AppendInteger(std::string& out, I value) {
  fmt::format_int text(value);
  out.append(text.data(), text.size());
}

// "<ts>// <name>{<tags>} "
void AppendLineStart(std::string& out, int64_t timestamp_us, std::string_view name,
                     const utils::Tags& tags) {
  fmt::format_int ts(timestamp_us);
  out.append(ts.data(), ts.size());
  out.append("// ", 3);
  out.append(name);
  out.push_back('{');
  utils::AppendTags(out, tags);
  out.append("} ", 2);
}

// Go's %v of a float: the shortest text that reads back as the same value, in exponent form
// when the exponent is below -4 or at least 21.
template <typename F>
std::string FloatText(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  auto scientific =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, scientific.ptr - buffer);
  int exponent = 0;
  std::string_view exponent_text = text.substr(text.find('e') + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (exponent < -4 || exponent >= 21) return std::string(text);
  auto fixed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, fixed.ptr - buffer);
}

}  // namespace

std::string KindName(const MetricValue& value) {
  return std::visit(Overloaded{
                        [](std::monostate) -> std::string { return "<nil>"; },
                        [](bool) -> std::string { return "bool"; },
                        [](int8_t) -> std::string { return "int8"; },
                        [](uint8_t) -> std::string { return "uint8"; },
                        [](int16_t) -> std::string { return "int16"; },
                        [](uint16_t) -> std::string { return "uint16"; },
                        [](int32_t) -> std::string { return "int32"; },
                        [](uint32_t) -> std::string { return "uint32"; },
                        [](int64_t) -> std::string { return "int64"; },
                        [](uint64_t) -> std::string { return "uint64"; },
                        [](float) -> std::string { return "float32"; },
                        [](double) -> std::string { return "float64"; },
                        [](const std::string&) -> std::string { return "string"; },
                        [](std::string_view) -> std::string { return "string"; },
                        [](const OtherValue& other) { return other.kind; },
                    },
                    value);
}

std::string ValueText(const MetricValue& value) {
  return std::visit(Overloaded{
                        [](std::monostate) -> std::string { return "<nil>"; },
                        [](bool b) -> std::string { return b ? "true" : "false"; },
                        [](float f) { return FloatText(f); },
                        [](double d) { return FloatText(d); },
                        [](const std::string& s) { return s; },
                        [](std::string_view s) { return std::string(s); },
                        [](const OtherValue& other) { return other.text; },
                        // Every integer, 8-bit ones included: a number, not a character.
                        []<typename I>(I i) -> std::string { return fmt::format_int(i).str(); },
                    },
                    value);
}

Result<> AppendMetricLine(std::string& out, int64_t timestamp_us, std::string_view name,
                          const utils::Tags& tags, const MetricValue& value, bool force_quote) {
  if (!Accepted(value)) return Fail("Bad type of value");
  AppendLineStart(out, timestamp_us, name, tags);
  std::visit(
      [&]<typename T>(const T& v) {
        if constexpr (kIsText<T>) {
          std::string_view text(v);
          if (force_quote || !IsBareNumber(text)) {
            out.append(platform::Quote(text));
          } else {
            out.append(text);
          }
        } else if constexpr (kIsInteger<T> || kIsFloat<T>) {
          // With the quote flag a number is written as its usual text in double quotes
          // ("42", "12.500000"): that keeps it a text on the platform, which is what the
          // flag asks for. The text never holds anything Quote would escape.
          if (force_quote) out.push_back('"');
          if constexpr (kIsInteger<T>) {
            AppendInteger(out, v);
          } else {
            AppendFixed(out, v);
          }
          if (force_quote) out.push_back('"');
        }
      },
      value);
  return {};
}

void AppendLogLine(std::string& out, int64_t timestamp_us, std::string_view name,
                   const utils::Tags& tags, std::string_view message) {
  AppendLineStart(out, timestamp_us, name, tags);
  out.append(platform::Quote(message));
}

}  // namespace ostrel::eventmonitoring

// The text format 0.0.4, read in one pass over the body. Names and label values stay views into
// the body; nothing is copied per line, and only a label value with escapes is unescaped into a
// string of its own.
//
// Lines end with a line feed, the last one included. Tokens are separated by blanks (spaces and
// tabs), and blanks may surround the braces, the equals signs and the commas of a label set. A
// line whose first token is "#" is a comment unless its second token is HELP or TYPE followed by
// a metric name and some text. A sample line is a metric name, an optional label set, a value
// and an optional timestamp in milliseconds.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "collectdata/prometheus/exposition.h"
#include "platform/quote.h"
#include "platform/utf8.h"

namespace ostrel::collectdata::prometheus {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool MetricNameStart(char c) {
  return IsAlpha(c) || c == '_' || c == ':';
}
bool MetricNameChar(char c) {
  return MetricNameStart(c) || IsDigit(c);
}
bool LabelNameStart(char c) {
  return IsAlpha(c) || c == '_';
}
bool LabelNameChar(char c) {
  return LabelNameStart(c) || IsDigit(c);
}

bool EqualFold(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A character in single quotes as the messages show it: 'y', '\n', '\''.
std::string QuoteChar(char c) {
  switch (c) {
    case '\n':
      return R"('\n')";
    case '\t':
      return R"('\t')";
    case '\r':
      return R"('\r')";
    case '\\':
      return R"('\\')";
    case '\'':
      return R"('\'')";
    default:
      break;
  }
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", byte);
}

// A sample value: a decimal number with an optional sign, fraction and exponent, or Inf,
// Infinity (either with a sign) and NaN, in any case. No hexadecimal, no digit separators, no
// blanks; a number too large for a double is refused, one too small becomes 0 or subnormal.
std::optional<double> ParseValue(std::string_view text) {
  std::string_view rest = text;
  bool negative = false, sign = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    sign = true;
    rest.remove_prefix(1);
  }
  if (EqualFold(rest, "inf") || EqualFold(rest, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (EqualFold(rest, "nan")) {
    if (sign) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (rest.empty() || !(IsDigit(rest[0]) || rest[0] == '.')) return std::nullopt;
  double value = 0;
  const char* end = rest.data() + rest.size();
  auto [ptr, ec] = std::from_chars(rest.data(), end, value, std::chars_format::general);
  if (ec == std::errc::invalid_argument || ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out of range both ways: an underflow is a fine value (0 or subnormal), an overflow is not.
    // Rare enough for a copy.
    const std::string copy(rest);
    value = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(value)) return std::nullopt;
  }
  return negative ? -value : value;
}

// A timestamp: decimal digits with an optional sign, within a signed 64-bit integer.
std::optional<int64_t> ParseTimestamp(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<int64_t>(magnitude);
  return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                               : -static_cast<int64_t>(magnitude);
}

// How a sample's name relates to the family it belongs to.
enum class Part { kSelf, kSum, kCount, kBucket };

class TextParser {
 public:
  explicit TextParser(std::string_view body) : body_(body) {}

  Result<Exposition> Run() {
    // A label takes 20 to 40 bytes of a line. Reserving for one per 32 bytes spares most copies
    // of a growing array and asks for no more memory than the body holds (an entry is 32
    // bytes); pages never written are never resident.
    out_.labels.reserve(body_.size() / sizeof(LabelPair));
    while (true) {
      SkipBlanks();
      if (AtEnd()) break;  // blanks after the last line feed are no line
      const char c = body_[pos_];
      if (c == '\n') {
        NextLine();
        continue;
      }
      const bool ok = c == '#' ? Comment() : Sample();
      if (!ok) return Failf("text format parsing error in line {}: {}", line_, error_);
    }
    return std::move(out_);
  }

 private:
  struct FamilyState {
    bool help = false;
    bool type = false;
    // Summaries and histograms: the series of each label set, by LabelKey.
    std::unordered_map<std::string, uint32_t> seriesByLabels;
  };
  struct Target {
    uint32_t family;
    Part part;
  };

  bool AtEnd() const { return pos_ >= body_.size(); }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(body_[pos_])) ++pos_;
  }
  void NextLine() {
    ++pos_;
    ++line_;
  }
  bool Fail(std::string reason) {
    error_ = std::move(reason);
    return false;
  }
  bool EndOfInput() { return Fail("unexpected end of input stream"); }

  // The token from here to the next blank or line feed.
  std::string_view Token() {
    const size_t start = pos_;
    while (!AtEnd() && !IsBlank(body_[pos_]) && body_[pos_] != '\n') ++pos_;
    return body_.substr(start, pos_ - start);
  }

  // The rest of the line, without its line feed (not consumed); false at the end of the body.
  bool RestOfLine(std::string_view& rest) {
    const size_t end = body_.find('\n', pos_);
    if (end == std::string_view::npos) {
      pos_ = body_.size();
      return EndOfInput();
    }
    rest = body_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }

  std::optional<uint32_t> Find(std::string_view name) const {
    if (last_ < out_.families.size() && out_.families[last_].name == name) return last_;
    auto it = byName_.find(name);
    if (it == byName_.end()) return std::nullopt;
    return it->second;
  }

  // The family a sample, HELP or TYPE line of this name belongs to. The _sum and _count of a
  // declared summary or histogram, and the _bucket of a histogram, belong to it, whatever else
  // exists under their own name; any other name is a family of its own.
  Target FamilyFor(std::string_view name) {
    struct Suffix {
      std::string_view text;
      Part part;
    };
    static constexpr Suffix kSuffixes[] = {
        {"_bucket", Part::kBucket}, {"_count", Part::kCount}, {"_sum", Part::kSum}};
    for (const Suffix& suffix : kSuffixes) {
      if (name.size() <= suffix.text.size() || !name.ends_with(suffix.text)) continue;
      const auto base = Find(name.substr(0, name.size() - suffix.text.size()));
      if (!base) continue;
      const MetricType type = out_.families[*base].type;
      const bool folds = type == MetricType::kHistogram ||
                         (type == MetricType::kSummary && suffix.part != Part::kBucket);
      if (folds) return {last_ = *base, suffix.part};
    }
    if (const auto found = Find(name)) return {last_ = *found, Part::kSelf};
    const auto index = static_cast<uint32_t>(out_.families.size());
    out_.families.push_back(Family{.name = name});
    states_.emplace_back();
    byName_.emplace(name, index);
    return {last_ = index, Part::kSelf};
  }

  // "#" and what follows, up to and including the line feed.
  bool Comment() {
    ++pos_;
    SkipBlanks();
    const std::string_view keyword = Token();
    if (AtEnd()) return EndOfInput();
    std::string_view rest;
    if (keyword != "HELP" && keyword != "TYPE") {
      if (!RestOfLine(rest)) return false;
      NextLine();
      return true;
    }
    SkipBlanks();
    if (AtEnd()) return EndOfInput();
    if (body_[pos_] == '\n') {  // a bare keyword is a comment
      NextLine();
      return true;
    }
    const std::string_view name = Token();
    if (!ValidMetricName(name)) return Fail("invalid metric name in comment");
    SkipBlanks();
    if (AtEnd()) return EndOfInput();
    if (body_[pos_] == '\n') {  // a name without text says nothing either
      NextLine();
      return true;
    }
    if (!RestOfLine(rest)) return false;
    const Target target = FamilyFor(name);
    Family& family = out_.families[target.family];
    FamilyState& state = states_[target.family];
    if (keyword == "HELP") {
      // The text is not kept, but its escapes must be well-formed.
      for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '\\') continue;
        if (i + 1 == rest.size()) {
          return Fail(fmt::format("invalid escape sequence '\\{}'", '\n'));
        }
        const char next = rest[++i];
        if (next != '\\' && next != 'n') {
          return Fail(fmt::format("invalid escape sequence '\\{}'", next));
        }
      }
      if (state.help) {
        return Fail(
            fmt::format("second HELP line for metric name {}", platform::Quote(family.name)));
      }
      state.help = true;
    } else {
      std::optional<MetricType> type;
      if (EqualFold(rest, "counter")) type = MetricType::kCounter;
      if (EqualFold(rest, "gauge")) type = MetricType::kGauge;
      if (EqualFold(rest, "summary")) type = MetricType::kSummary;
      if (EqualFold(rest, "histogram")) type = MetricType::kHistogram;
      if (EqualFold(rest, "untyped")) type = MetricType::kUntyped;
      if (!type) return Fail(fmt::format("unknown metric type {}", platform::Quote(rest)));
      if (state.type || !family.series.empty()) {
        return Fail(
            fmt::format("second TYPE line for metric name {}, or TYPE reported after samples",
                        platform::Quote(family.name)));
      }
      state.type = true;
      family.type = *type;
    }
    NextLine();
    return true;
  }

  // One sample line, up to and including the line feed.
  bool Sample() {
    const size_t start = pos_;
    if (!MetricNameStart(body_[pos_])) return Fail("invalid metric name");
    while (!AtEnd() && MetricNameChar(body_[pos_])) ++pos_;
    const std::string_view name = body_.substr(start, pos_ - start);
    const Target target = FamilyFor(name);
    const MetricType type = out_.families[target.family].type;
    const bool folded = type == MetricType::kSummary || type == MetricType::kHistogram;
    // The label that places a sample inside its series rather than naming the series.
    std::string_view special;
    if (type == MetricType::kSummary && target.part == Part::kSelf) special = "quantile";
    if (type == MetricType::kHistogram && target.part == Part::kBucket) special = "le";

    const auto firstLabel = static_cast<uint32_t>(out_.labels.size());
    SkipBlanks();
    if (AtEnd()) return EndOfInput();
    if (body_[pos_] == '{') {
      ++pos_;
      if (!Labels(target, special, firstLabel)) return false;
      SkipBlanks();
    }

    const std::string_view valueText = Token();
    if (AtEnd()) return EndOfInput();
    const auto value = ParseValue(valueText);
    if (!value) {
      return Fail(fmt::format("expected float as value, got {}", platform::Quote(valueText)));
    }
    std::optional<int64_t> timestamp;
    if (body_[pos_] != '\n') {
      SkipBlanks();
      const std::string_view timestampText = Token();
      if (AtEnd()) return EndOfInput();
      timestamp = ParseTimestamp(timestampText);
      if (!timestamp) {
        return Fail(
            fmt::format("expected integer as timestamp, got {}", platform::Quote(timestampText)));
      }
      if (body_[pos_] != '\n') {
        std::string_view rest;
        if (!RestOfLine(rest)) return false;
        return Fail(fmt::format("spurious string after timestamp: {}", platform::Quote(rest)));
      }
    }
    NextLine();

    Family& family = out_.families[target.family];
    const auto labelCount = static_cast<uint32_t>(out_.labels.size() - firstLabel);
    if (folded) {
      auto [at, added] = states_[target.family].seriesByLabels.try_emplace(
          LabelKey(firstLabel, labelCount), static_cast<uint32_t>(family.series.size()));
      if (added) {
        family.series.push_back(Series{.firstLabel = firstLabel, .labelCount = labelCount});
      } else {
        out_.labels.resize(firstLabel);  // the series has its labels already
      }
      if (timestamp) family.series[at->second].timestampMs = *timestamp;
      return true;
    }
    Series series{.firstLabel = firstLabel, .labelCount = labelCount};
    switch (type) {
      case MetricType::kCounter:
        series.counter = *value;
        break;
      case MetricType::kGauge:
        series.gauge = *value;
        break;
      default:
        series.untyped = *value;
        break;
    }
    if (timestamp) series.timestampMs = *timestamp;
    family.series.push_back(series);
    return true;
  }

  // The label set after "{", up to and including "}". The special label, when there is one, must
  // hold a number and is not one of the series' labels.
  bool Labels(const Target& target, std::string_view special, uint32_t firstLabel) {
    const std::string_view familyName = out_.families[target.family].name;
    seen_.clear();
    while (true) {
      SkipBlanks();
      if (AtEnd()) return EndOfInput();
      if (body_[pos_] == '}') {
        ++pos_;
        return true;
      }
      const size_t start = pos_;
      if (!LabelNameStart(body_[pos_])) {
        return Fail(fmt::format("invalid label name for metric {}", platform::Quote(familyName)));
      }
      while (!AtEnd() && LabelNameChar(body_[pos_])) ++pos_;
      const std::string_view name = body_.substr(start, pos_ - start);
      if (name == "__name__") {
        return Fail(fmt::format("label name {} is reserved", platform::Quote(name)));
      }
      SkipBlanks();
      if (AtEnd()) return EndOfInput();
      if (body_[pos_] != '=') {
        return Fail(fmt::format("expected '=' after label name, found {}", QuoteChar(body_[pos_])));
      }
      ++pos_;
      SkipBlanks();
      if (AtEnd()) return EndOfInput();
      if (body_[pos_] != '"') {
        return Fail(
            fmt::format("expected '\"' at start of label value, found {}", QuoteChar(body_[pos_])));
      }
      ++pos_;
      std::string_view value;
      if (!LabelValue(value)) return false;
      if (!platform::ValidUtf8(value)) {
        return Fail(fmt::format("invalid label value {}", platform::Quote(value)));
      }

      if (!special.empty() && name == special) {
        if (!ParseValue(value)) {
          return Fail(fmt::format("expected float as value for '{}' label, got {}", special,
                                  platform::Quote(value)));
        }
      } else {
        if (!NewName(name, firstLabel)) {
          return Fail(
              fmt::format("duplicate label names for metric {}", platform::Quote(familyName)));
        }
        out_.labels.push_back({name, value});
      }

      SkipBlanks();
      if (AtEnd()) return EndOfInput();
      if (body_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (body_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Fail(fmt::format("unexpected end of label value {}", platform::Quote(value)));
    }
  }

  // The quoted text after the opening quote, up to and including the closing one. The escapes
  // \\, \" and \n are the only ones; a line feed cannot stand in a label value.
  bool LabelValue(std::string_view& value) {
    const size_t start = pos_;
    std::string unescaped;
    bool escaped = false;
    while (true) {
      if (AtEnd()) return EndOfInput();
      const char c = body_[pos_];
      if (c == '"') break;
      if (c == '\n') {
        const std::string_view soFar =
            escaped ? std::string_view(unescaped) : body_.substr(start, pos_ - start);
        return Fail(
            fmt::format("label value {} contains unescaped new-line", platform::Quote(soFar)));
      }
      if (c != '\\') {
        if (escaped) unescaped += c;
        ++pos_;
        continue;
      }
      if (!escaped) {
        unescaped.assign(body_.substr(start, pos_ - start));
        escaped = true;
      }
      ++pos_;
      if (AtEnd()) return EndOfInput();
      switch (body_[pos_]) {
        case '\\':
          unescaped += '\\';
          break;
        case '"':
          unescaped += '"';
          break;
        case 'n':
          unescaped += '\n';
          break;
        default:
          return Fail(fmt::format("invalid escape sequence '\\{}'", body_[pos_]));
      }
      ++pos_;
    }
    value = escaped ? out_.Keep(std::move(unescaped)) : body_.substr(start, pos_ - start);
    ++pos_;  // the closing quote
    return true;
  }

  // Whether no label of the sample so far has this name. A handful of labels are compared one
  // by one; a line with very many gets a set, so that it costs no more than its length.
  bool NewName(std::string_view name, uint32_t firstLabel) {
    const size_t count = out_.labels.size() - firstLabel;
    if (count < kLinearLabels) {
      for (size_t i = firstLabel; i < out_.labels.size(); ++i) {
        if (out_.labels[i].name == name) return false;
      }
      return true;
    }
    if (seen_.empty()) {
      for (size_t i = firstLabel; i < out_.labels.size(); ++i) seen_.insert(out_.labels[i].name);
    }
    return seen_.insert(name).second;
  }

  // The label set in a form equal for equal sets, whatever their order on the line.
  std::string LabelKey(uint32_t first, uint32_t count) const {
    std::vector<LabelPair> sorted(out_.labels.begin() + first, out_.labels.begin() + first + count);
    std::sort(sorted.begin(), sorted.end(),
              [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    std::string key;
    for (const LabelPair& label : sorted) {
      key.append(label.name);
      key += '\0';
      key.append(label.value);
      key += '\0';
    }
    return key;
  }

  static constexpr size_t kLinearLabels = 16;

  const std::string_view body_;
  size_t pos_ = 0;
  int line_ = 1;
  std::string error_;
  Exposition out_;
  std::vector<FamilyState> states_;  // beside out_.families
  std::unordered_map<std::string_view, uint32_t> byName_;
  uint32_t last_ = 0;  // the family of the previous line: the next one is most often the same
  std::unordered_set<std::string_view> seen_;
};

}  // namespace

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "COUNTER";
    case MetricType::kGauge:
      return "GAUGE";
    case MetricType::kSummary:
      return "SUMMARY";
    case MetricType::kUntyped:
      return "UNTYPED";
    case MetricType::kHistogram:
      return "HISTOGRAM";
    case MetricType::kGaugeHistogram:
      return "GAUGE_HISTOGRAM";
  }
  return "UNTYPED";
}

bool ValidMetricName(std::string_view name) {
  if (name.empty() || !MetricNameStart(name[0])) return false;
  return std::all_of(name.begin(), name.end(), MetricNameChar);
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || !LabelNameStart(name[0])) return false;
  return std::all_of(name.begin(), name.end(), LabelNameChar);
}

bool DistinctLabelNames(std::span<const LabelPair> labels) {
  if (labels.size() < 16) {
    for (size_t i = 0; i < labels.size(); ++i) {
      for (size_t j = i + 1; j < labels.size(); ++j) {
        if (labels[i].name == labels[j].name) return false;
      }
    }
    return true;
  }
  std::unordered_set<std::string_view> names;
  for (const LabelPair& label : labels) {
    if (!names.insert(label.name).second) return false;
  }
  return true;
}

Result<Exposition> ParseText(std::string_view body) {
  return TextParser(body).Run();
}

}  // namespace ostrel::collectdata::prometheus

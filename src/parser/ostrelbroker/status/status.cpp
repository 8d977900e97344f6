#include "parser/ostrelbroker/status/status.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <simdjson.h>

#include "utils/helpers.h"
#include "utils/json.h"

namespace ostrel::parser::ostrelbroker::status {

namespace ondemand = simdjson::ondemand;

// ---------------------------------------------------------------------------------------------
// Reading

Result<std::string> ReadStatsFile(const std::string& path, int timeout) {
  return utils::ReadFileWithTimeout(path, timeout, kMaxFileBytes);
}

// ---------------------------------------------------------------------------------------------
// Figures

namespace {

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Underscores may only stand between two digits, or between a base prefix and a digit: "1_000"
// and "0x_1f" are numbers, "_1", "1__0" and "1_" are not.
bool UnderscoresOK(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = Lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The text without its underscores, once they have been found in their places.
std::optional<std::string> WithoutUnderscores(std::string_view s) {
  if (s.find('_') == std::string_view::npos) return std::string(s);
  if (!UnderscoresOK(s)) return std::nullopt;
  std::string out;
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// A JSON number literal as the number form gives it: integers must be written as integers.
int64_t NumberFormInteger(std::string_view literal) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec != std::errc() || end != literal.data() + literal.size()) return 0;
  return value;
}

float NumberFormFloat(std::string_view literal) {
  float value = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec != std::errc() || end != literal.data() + literal.size()) return 0;
  return value;
}

}  // namespace

int64_t StringFormInteger(std::string_view text) {
  std::optional<std::string> cleaned = WithoutUnderscores(text);
  if (!cleaned) return 0;
  std::string_view s = *cleaned;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    switch (Lower(s[1])) {
      case 'x':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        base = 8;
        s.remove_prefix(1);
        break;
    }
  }
  // from_chars would take a sign of its own here: "0x-1" is no number.
  if (s.empty() || s[0] == '-' || s[0] == '+') return 0;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (magnitude > kMaxPositive + 1) return 0;
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return 0;
  return static_cast<int64_t>(magnitude);
}

float StringFormFloat(std::string_view text) {
  std::optional<std::string> cleaned = WithoutUnderscores(text);
  if (!cleaned) return 0;
  std::string_view s = *cleaned;
  if (EqualFold(s, "nan")) return std::numeric_limits<float>::quiet_NaN();
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (EqualFold(s, "inf") || EqualFold(s, "infinity")) {
    return negative ? -std::numeric_limits<float>::infinity()
                    : std::numeric_limits<float>::infinity();
  }
  // Only plain decimal and hexadecimal digits from here: from_chars would also take its own
  // sign, "nan(...)" and the infinities, which were handled above or are no numbers.
  if (s.empty() || s[0] == '+' || s[0] == '-' || Lower(s[0]) == 'i' || Lower(s[0]) == 'n') {
    return 0;
  }
  auto format = std::chars_format::general;
  if (s.size() >= 2 && s[0] == '0' && Lower(s[1]) == 'x') {
    // A hexadecimal float needs its binary exponent: 0x1.8p1 is 3.
    if (s.find_first_of("pP") == std::string_view::npos) return 0;
    s.remove_prefix(2);
    if (s.empty() || s[0] == '+' || s[0] == '-') return 0;
    format = std::chars_format::hex;
  }
  float value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, format);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return negative ? -value : value;
}

float StringFormPercent(std::string_view text) {
  const size_t percent = text.find('%');
  if (percent == std::string_view::npos) return StringFormFloat(text);
  std::string without(text);
  without.erase(percent, 1);
  return StringFormFloat(without);
}

// ---------------------------------------------------------------------------------------------
// Decoding

namespace {

// Nesting deeper than this is refused: the check walks the document recursively, and the parser
// itself keeps track of a bounded number of levels.
constexpr int kMaxDepth = 1000;
static_assert(kMaxDepth + 8 < simdjson::DEFAULT_MAX_DEPTH);

constexpr std::string_view kEndpointPrefix = "endpoint ";

// The parser only looks at what it is asked for; a file whose unread parts are broken must
// still be refused as a whole. This walks every value and checks it.
simdjson::error_code Validate(ondemand::value value, int depth) {
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  ondemand::json_type type;
  if (auto error = value.type().get(type)) return error;
  switch (type) {
    case ondemand::json_type::object: {
      ondemand::object object;
      if (auto error = value.get_object().get(object)) return error;
      for (auto field : object) {
        std::string_view key;
        if (auto error = field.unescaped_key().get(key)) return error;
        ondemand::value member;
        if (auto error = field.value().get(member)) return error;
        if (auto error = Validate(member, depth + 1)) return error;
      }
      return simdjson::SUCCESS;
    }
    case ondemand::json_type::array: {
      ondemand::array array;
      if (auto error = value.get_array().get(array)) return error;
      for (auto element : array) {
        ondemand::value item;
        if (auto error = element.get(item)) return error;
        if (auto error = Validate(item, depth + 1)) return error;
      }
      return simdjson::SUCCESS;
    }
    case ondemand::json_type::string: {
      std::string_view text;
      return value.get_string().get(text);
    }
    case ondemand::json_type::number:
      return utils::IsJSONNumber(utils::TrimJSONToken(value.raw_json_token()))
                 ? simdjson::SUCCESS
                 : simdjson::NUMBER_ERROR;
    case ondemand::json_type::boolean: {
      const std::string_view token = utils::TrimJSONToken(value.raw_json_token());
      return token == "true" || token == "false" ? simdjson::SUCCESS : simdjson::T_ATOM_ERROR;
    }
    case ondemand::json_type::null:
      return utils::TrimJSONToken(value.raw_json_token()) == "null" ? simdjson::SUCCESS
                                                                    : simdjson::N_ATOM_ERROR;
  }
  return simdjson::TAPE_ERROR;
}

enum class Form { kString, kNumber };

// The text of a JSON string; anything else gives "" (and so a figure of 0).
std::string_view StringOf(ondemand::value value) {
  std::string_view text;
  if (value.get_string().get(text)) return {};
  return text;
}

// The literal of a JSON number; anything else gives "" (and so a figure of 0).
std::string_view NumberLiteralOf(ondemand::value value) {
  ondemand::json_type type;
  if (value.type().get(type) || type != ondemand::json_type::number) return {};
  return utils::TrimJSONToken(value.raw_json_token());
}

int64_t Integer(ondemand::value value, Form form) {
  return form == Form::kNumber ? NumberFormInteger(NumberLiteralOf(value))
                               : StringFormInteger(StringOf(value));
}

float Float(ondemand::value value, Form form) {
  return form == Form::kNumber ? NumberFormFloat(NumberLiteralOf(value))
                               : StringFormFloat(StringOf(value));
}

float Percent(ondemand::value value, Form form) {
  return form == Form::kNumber ? NumberFormFloat(NumberLiteralOf(value))
                               : StringFormPercent(StringOf(value));
}

// The members of an object value, or none when the value is not an object (the figures then
// stay 0, as for an empty object).
template <typename OnMember>
simdjson::error_code ForEachMember(ondemand::value value, OnMember onMember) {
  ondemand::json_type type;
  if (auto error = value.type().get(type)) return error;
  if (type != ondemand::json_type::object) return simdjson::SUCCESS;
  ondemand::object object;
  if (auto error = value.get_object().get(object)) return error;
  for (auto field : object) {
    std::string_view key;
    if (auto error = field.unescaped_key().get(key)) return error;
    ondemand::value member;
    if (auto error = field.value().get(member)) return error;
    onMember(key, member);
  }
  return simdjson::SUCCESS;
}

simdjson::error_code DecodeEndpoint(ondemand::value value, Form form, Endpoint& endpoint) {
  auto error = ForEachMember(value, [&](std::string_view key, ondemand::value member) {
    if (key == "event_processing_speed") {
      endpoint.EventProcessingSpeed = Float(member, form);
    } else if (key == "last_connection_attempt") {
      endpoint.LastConnectionAttempt = Integer(member, form);
    } else if (key == "last_connection_success") {
      endpoint.LastConnectionSuccess = Integer(member, form);
    } else if (key == "last_event_at") {
      endpoint.LastEventAt = Integer(member, form);
    } else if (key == "queued_events") {
      endpoint.QueuedEvents = Integer(member, form);
    } else if (key == "unacknowledged_events") {
      endpoint.UnacknowledgedEvents = Integer(member, form);
    } else if (key == "queue_file") {
      // A later "queue_file" replaces an earlier one as a whole.
      endpoint.FileExpectedTerminateAt = 0;
      endpoint.FilePercentProcessed = 0;
      (void)ForEachMember(member, [&](std::string_view queueKey, ondemand::value queueMember) {
        if (queueKey == "file_expected_terminated_at") {
          endpoint.FileExpectedTerminateAt = Integer(queueMember, form);
        } else if (queueKey == "file_percent_processed") {
          endpoint.FilePercentProcessed = Percent(queueMember, form);
        }
      });
    }
  });
  endpoint.Disconnected = endpoint.LastConnectionAttempt > endpoint.LastConnectionSuccess;
  return error;
}

Result<Information> DecodeError(std::string_view filename, simdjson::error_code error) {
  return Failf("decode {}: {}", filename, simdjson::error_message(error));
}

}  // namespace

Result<Information> Decode(std::string content, std::string_view filename, std::string name) {
  const size_t length = content.size();
  // Room for the parser to read past the end; the default reader has already made it.
  if (content.capacity() < length + simdjson::SIMDJSON_PADDING) {
    content.reserve(length + simdjson::SIMDJSON_PADDING);
  }
  if (length > simdjson::SIMDJSON_MAXSIZE_BYTES) {
    return DecodeError(filename, simdjson::CAPACITY);
  }
  ondemand::parser parser;
  ondemand::document doc;
  if (auto error =
          parser.iterate(simdjson::padded_string_view(content.data(), length, content.capacity()))
              .get(doc)) {
    return DecodeError(filename, error);
  }

  // First round: the whole document must be one well-formed object; and the version, which
  // decides how every figure reads, may come after the endpoints.
  Information info;
  info.Name = std::move(name);
  {
    ondemand::object root;
    if (auto error = doc.get_object().get(root)) {
      if (error == simdjson::INCORRECT_TYPE) return Failf("decode {}: not a JSON object", filename);
      return DecodeError(filename, error);
    }
    for (auto field : root) {
      std::string_view key;
      if (auto error = field.unescaped_key().get(key)) return DecodeError(filename, error);
      ondemand::value member;
      if (auto error = field.value().get(member)) return DecodeError(filename, error);
      if (key == "version") {
        // A later "version" replaces an earlier one, even when it is not a string.
        std::string_view version;
        auto error = member.get_string().get(version);
        info.Version = error ? std::string() : std::string(version);
        if (error && error != simdjson::INCORRECT_TYPE) return DecodeError(filename, error);
        if (error) {
          if (auto invalid = Validate(member, 1)) return DecodeError(filename, invalid);
        }
        continue;
      }
      if (auto error = Validate(member, 1)) return DecodeError(filename, error);
    }
    // Nothing but blanks may follow the object.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
      return DecodeError(filename, simdjson::TRAILING_CONTENT);
    }
  }
  const Form form = !info.Version.empty() && info.Version[0] == '2' ? Form::kNumber : Form::kString;

  // Second round: the endpoints, in the file's order. A name given twice keeps its place and
  // takes its last value.
  doc.rewind();
  ondemand::object root;
  if (auto error = doc.get_object().get(root)) return DecodeError(filename, error);
  std::unordered_map<std::string, size_t> seen;
  for (auto field : root) {
    std::string_view key;
    if (auto error = field.unescaped_key().get(key)) return DecodeError(filename, error);
    if (!key.starts_with(kEndpointPrefix)) continue;
    Endpoint endpoint;
    endpoint.Name = std::string(key.substr(kEndpointPrefix.size()));
    ondemand::value member;
    if (auto error = field.value().get(member)) return DecodeError(filename, error);
    if (auto error = DecodeEndpoint(member, form, endpoint)) return DecodeError(filename, error);
    auto [at, added] = seen.try_emplace(endpoint.Name, info.Endpoint.size());
    if (added) {
      info.Endpoint.push_back(std::move(endpoint));
    } else {
      info.Endpoint[at->second] = std::move(endpoint);
    }
  }
  return info;
}

// ---------------------------------------------------------------------------------------------
// Status

Status::Status(std::string filename, ReadFileFunc readFile)
    : filename_(std::move(filename)), readFile_(std::move(readFile)) {}

std::string Status::GetName() const {
  // The last path element, trailing slashes ignored.
  std::string_view path = filename_;
  if (path.empty()) path = ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return std::string(path);
  const size_t slash = path.rfind('/');
  std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // Its extension runs from its last dot; the first place that text appears is what goes.
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return base;
  const std::string extension = base.substr(dot);
  base.erase(base.find(extension), extension.size());
  return base;
}

Result<Information> Status::Parse() const {
  Result<std::string> content = readFile_ ? readFile_(filename_, kReadTimeoutSeconds)
                                          : ReadStatsFile(filename_, kReadTimeoutSeconds);
  if (!content) return std::unexpected(content.error());
  return Decode(std::move(*content), filename_, GetName());
}

}  // namespace ostrel::parser::ostrelbroker::status

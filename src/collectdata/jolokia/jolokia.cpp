#include "collectdata/jolokia/jolokia.h"

#include <re2/re2.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/quote.h"
#include "utils/json.h"

namespace ostrel::collectdata::jolokia {

namespace ondemand = simdjson::ondemand;
using simdjson::error_code;

namespace {

// Deeper nesting is refused: the walk below is recursive. Jolokia itself stops serializing at
// a depth of 15 unless told otherwise.
constexpr int kMaxDepth = 512;
static_assert(kMaxDepth + 8 < simdjson::DEFAULT_MAX_DEPTH);

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<char32_t> Hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  char32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int d = HexDigit(s[i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(d);
  }
  return v;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The content of a JSON string (between its quotes) with its escapes resolved, into `out`; a
// surrogate that is not part of a pair becomes U+FFFD. False for an invalid escape. The parser
// has already refused control characters and invalid UTF-8 in strings.
bool Unescape(std::string_view s, std::string* out) {
  for (size_t i = 0; i < s.size(); ++i) {
    // The text up to the next escape goes over in one piece.
    const size_t escape = s.find('\\', i);
    if (escape == std::string_view::npos) {
      if (out) out->append(s.substr(i));
      return true;
    }
    if (out) out->append(s.substr(i, escape - i));
    i = escape;
    if (++i >= s.size()) return false;
    char c = 0;
    switch (s[i]) {
      case '"':
        c = '"';
        break;
      case '\\':
        c = '\\';
        break;
      case '/':
        c = '/';
        break;
      case 'b':
        c = '\b';
        break;
      case 'f':
        c = '\f';
        break;
      case 'n':
        c = '\n';
        break;
      case 'r':
        c = '\r';
        break;
      case 't':
        c = '\t';
        break;
      case 'u': {
        std::optional<char32_t> cp = Hex4(s, i + 1);
        if (!cp) return false;
        i += 4;
        if (*cp >= 0xD800 && *cp < 0xDC00 && i + 2 < s.size() && s[i + 1] == '\\' &&
            s[i + 2] == 'u') {
          std::optional<char32_t> low = Hex4(s, i + 3);
          if (!low) return false;
          if (*low >= 0xDC00 && *low < 0xE000) {
            cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        if (*cp >= 0xD800 && *cp < 0xE000) cp = 0xFFFD;
        if (out) AppendUTF8(*out, *cp);
        continue;
      }
      default:
        return false;
    }
    if (out) *out += c;
  }
  return true;
}

// The content of a string token: from after its opening quote to before its closing one, and
// whether it holds an escape.
std::string_view StringContent(const char* afterQuote, bool& escaped) {
  const char* p = afterQuote;
  escaped = false;
  while (*p != '"') {
    if (*p == '\\') {
      escaped = true;
      p += 2;
    } else {
      ++p;
    }
  }
  return {afterQuote, static_cast<size_t>(p - afterQuote)};
}

constexpr size_t kTextChunk = 16 << 10;

}  // namespace

std::optional<std::string_view> Lift(const LiftedKey& key, std::string_view mbean) {
  if (!key.literal) {
    if (!key.expression) return std::nullopt;
    re2::StringPiece captured;
    if (!RE2::PartialMatch(mbean, *key.expression, &captured)) return std::nullopt;
    return std::string_view(captured.data(), captured.size());
  }
  // The leftmost "," or ":" followed by "<key>=" and at least one character other than a
  // comma; the capture runs to the next comma.
  for (size_t at = mbean.find_first_of(",:"); at != std::string_view::npos;
       at = mbean.find_first_of(",:", at + 1)) {
    std::string_view rest = mbean.substr(at + 1);
    if (!rest.starts_with(key.key) || rest.size() <= key.key.size() ||
        rest[key.key.size()] != '=') {
      continue;
    }
    rest.remove_prefix(key.key.size() + 1);
    const std::string_view value = rest.substr(0, rest.find(','));
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// Walks one reply with the parser's on-demand interface, once, and makes the readings as it
// goes: the texts are views into the reply (names with escapes are unescaped into the
// Readings). Every value is checked, read or not, so a reply that is not valid JSON is refused
// as a whole, wherever the fault lies.
class Decoder {
 public:
  // An element whose readings are all left out, and why.
  struct ElementError {
    std::string mbean;
    std::string detail;  // logged at DEBUG first when not empty
  };

  Decoder(Readings& out, const std::map<std::string, std::vector<LiftedKey>, std::less<>>& lifts,
          const TagList& configTags)
      : out_(out), lifts_(lifts) {
    out_.tags_.push_back(configTags);
    configTags_ = &out_.tags_.back();
  }

  // The whole reply; on success, `errors` holds the elements left out.
  Result<> Decode(ondemand::parser& parser, std::vector<ElementError>& errors) {
    std::string& body = out_.body_;
    const size_t length = body.size();
    if (length > simdjson::SIMDJSON_MAXSIZE_BYTES) return DecodeError(simdjson::CAPACITY);
    body.reserve(length + simdjson::SIMDJSON_PADDING);
    ondemand::document doc;
    if (auto error =
            parser.iterate(simdjson::padded_string_view(body.data(), length, body.capacity()))
                .get(doc)) {
      return DecodeError(error);
    }
    ondemand::json_type type;
    if (auto error = doc.type().get(type)) return DecodeError(error);
    if (type == ondemand::json_type::null) {
      // A null list is an empty one.
      if (auto error = doc.is_null().error()) return DecodeError(error);
    } else if (type != ondemand::json_type::array) {
      return Fail("decode the reply: not a JSON array");
    } else {
      ondemand::array elements;
      if (auto error = doc.get_array().get(elements)) return DecodeError(error);
      size_t index = 0;
      for (auto element : elements) {
        ondemand::value value;
        if (auto error = element.get(value)) return DecodeError(error);
        if (auto error = Element(value)) {
          if (error == simdjson::INCORRECT_TYPE) {
            return Failf("decode the reply: element {}: {}", index, typeProblem_);
          }
          return DecodeError(error);
        }
        ++index;
      }
    }
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
      return DecodeError(simdjson::TRAILING_CONTENT);
    }
    errors = std::move(errors_);
    return {};
  }

 private:
  static std::unexpected<Error> DecodeError(error_code error) {
    return Failf("decode the reply: {}", simdjson::error_message(error));
  }

  error_code TypeProblem(std::string problem) {
    typeProblem_ = std::move(problem);
    return simdjson::INCORRECT_TYPE;
  }

  // A text that may need its escapes resolved: a view into the reply when it has none, else
  // the unescaped copy kept in the Readings.
  error_code Text(std::string_view content, bool escaped, std::string_view& text) {
    if (!escaped) {
      text = content;
      return simdjson::SUCCESS;
    }
    scratch_.clear();
    if (!Unescape(content, &scratch_)) return simdjson::STRING_ERROR;
    // Appended to a chunk with room left, so that the texts already kept never move.
    if (out_.texts_.empty() ||
        out_.texts_.back().capacity() - out_.texts_.back().size() < scratch_.size()) {
      out_.texts_.emplace_back().reserve(std::max(kTextChunk, scratch_.size()));
    }
    std::string& chunk = out_.texts_.back();
    const size_t at = chunk.size();
    chunk.append(scratch_);
    text = std::string_view(chunk).substr(at, scratch_.size());
    return simdjson::SUCCESS;
  }

  error_code Text(std::string_view content, std::string_view& text) {
    return Text(content, content.find('\\') != std::string_view::npos, text);
  }

  error_code Key(ondemand::field& field, std::string_view& key) {
    bool escaped = false;
    const std::string_view content = StringContent(field.key().raw(), escaped);
    return Text(content, escaped, key);
  }

  // A scalar's text, checked. Strings keep their quotes.
  static error_code Scalar(ondemand::value value, ondemand::json_type type, std::string_view& raw) {
    raw = utils::TrimJSONToken(value.raw_json_token());
    switch (type) {
      case ondemand::json_type::string:
        if (raw.size() < 2 || raw.back() != '"') return simdjson::STRING_ERROR;
        if (raw.find('\\') != std::string_view::npos &&
            !Unescape(raw.substr(1, raw.size() - 2), nullptr)) {
          return simdjson::STRING_ERROR;
        }
        return simdjson::SUCCESS;
      case ondemand::json_type::number:
        return utils::IsJSONNumber(raw) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
      case ondemand::json_type::boolean:
        return raw == "true" || raw == "false" ? simdjson::SUCCESS : simdjson::T_ATOM_ERROR;
      case ondemand::json_type::null:
        return raw == "null" ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
      default:
        return simdjson::TAPE_ERROR;
    }
  }

  // Checks a value of any kind, and gives its text as written.
  error_code Raw(ondemand::value value, int depth, std::string_view& raw) {
    ondemand::json_type type;
    if (auto error = value.type().get(type)) return error;
    if (type != ondemand::json_type::object && type != ondemand::json_type::array) {
      return Scalar(value, type, raw);
    }
    const char* start = value.raw_json_token().data();
    if (auto error = Skip(value, type, depth)) return error;
    // The walk leaves the parser on the token after the value's closing bracket.
    const char* end = nullptr;
    if (auto error = value.current_location().get(end)) return error;
    raw = utils::TrimJSONToken(std::string_view(start, static_cast<size_t>(end - start)));
    return simdjson::SUCCESS;
  }

  // Checks a value of any kind that is not kept.
  error_code Skip(ondemand::value value, int depth) {
    ondemand::json_type type;
    if (auto error = value.type().get(type)) return error;
    return Skip(value, type, depth);
  }

  error_code Skip(ondemand::value value, ondemand::json_type type, int depth) {
    if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
    switch (type) {
      case ondemand::json_type::object: {
        ondemand::object object;
        if (auto error = value.get_object().get(object)) return error;
        for (auto field : object) {
          if (auto error = field.error()) return error;
          bool escaped = false;
          const std::string_view key = StringContent(field.value_unsafe().key().raw(), escaped);
          if (escaped && !Unescape(key, nullptr)) return simdjson::STRING_ERROR;
          ondemand::value member = field.value_unsafe().value();
          if (auto error = Skip(member, depth + 1)) return error;
        }
        return simdjson::SUCCESS;
      }
      case ondemand::json_type::array: {
        ondemand::array array;
        if (auto error = value.get_array().get(array)) return error;
        for (auto element : array) {
          ondemand::value item;
          if (auto error = element.get(item)) return error;
          if (auto error = Skip(item, depth + 1)) return error;
        }
        return simdjson::SUCCESS;
      }
      default: {
        std::string_view raw;
        return Scalar(value, type, raw);
      }
    }
  }

  // A string or null (empty).
  error_code OptionalString(ondemand::value value, std::string_view field, std::string_view& text) {
    ondemand::json_type type;
    if (auto error = value.type().get(type)) return error;
    std::string_view raw;
    if (type == ondemand::json_type::null) return Scalar(value, type, raw);
    if (type != ondemand::json_type::string) {
      return TypeProblem(fmt::format("\"{}\" is not a string", field));
    }
    if (auto error = Scalar(value, type, raw)) return error;
    return Text(raw.substr(1, raw.size() - 2), text);
  }

  // A 64-bit integer or null.
  error_code OptionalInteger(ondemand::value value, std::string_view field) {
    ondemand::json_type type;
    if (auto error = value.type().get(type)) return error;
    std::string_view raw;
    if (auto error = Scalar(value, type, raw)) return error;
    if (type == ondemand::json_type::null) return simdjson::SUCCESS;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
    if (type != ondemand::json_type::number || ec != std::errc() ||
        end != raw.data() + raw.size()) {
      return TypeProblem(fmt::format("\"{}\" is not a 64-bit integer", field));
    }
    return simdjson::SUCCESS;
  }

  // "request": an object (or null) whose "mbean" and "type" are strings (or null); "attribute"
  // may be anything.
  error_code Request(ondemand::value value, int depth, std::string_view* mbean) {
    ondemand::json_type type;
    if (auto error = value.type().get(type)) return error;
    if (type == ondemand::json_type::null) return Skip(value, type, depth);
    if (type != ondemand::json_type::object) {
      return TypeProblem("\"request\" is not an object");
    }
    ondemand::object request;
    if (auto error = value.get_object().get(request)) return error;
    for (auto field : request) {
      if (auto error = field.error()) return error;
      std::string_view key;
      if (auto error = Key(field.value_unsafe(), key)) return error;
      ondemand::value member = field.value_unsafe().value();
      if (utils::EqualFoldKey(key, "mbean")) {
        std::string_view text;
        if (auto error = OptionalString(member, "mbean", text)) return error;
        if (mbean) *mbean = text;
      } else if (utils::EqualFoldKey(key, "type")) {
        std::string_view text;
        if (auto error = OptionalString(member, "type", text)) return error;
      } else {
        if (auto error = Skip(member, depth + 1)) return error;
      }
    }
    return simdjson::SUCCESS;
  }

  // One response element: the request it answers, then its value.
  error_code Element(ondemand::value value) {
    ondemand::json_type type;
    if (auto error = value.type().get(type)) return error;
    if (type == ondemand::json_type::null) return Skip(value, type, 1);
    if (type != ondemand::json_type::object) return TypeProblem("not an object");
    ondemand::object element;
    if (auto error = value.get_object().get(element)) return error;

    // The value's readings depend on the MBean it answers for, which may come after it. Jolokia
    // writes the request first, so this look ahead usually stops at the first key.
    std::string_view mbean;
    for (auto field : element) {
      if (auto error = field.error()) return error;
      std::string_view key;
      if (auto error = Key(field.value_unsafe(), key)) return error;
      if (!utils::EqualFoldKey(key, "request")) continue;
      ondemand::value member = field.value_unsafe().value();
      if (auto error = Request(member, 2, &mbean)) return error;
      break;
    }
    bool reset = false;
    if (auto error = element.reset().get(reset)) return error;

    for (auto field : element) {
      if (auto error = field.error()) return error;
      std::string_view key;
      if (auto error = Key(field.value_unsafe(), key)) return error;
      ondemand::value member = field.value_unsafe().value();
      if (utils::EqualFoldKey(key, "request")) {
        // Checked again: the look ahead may have stopped inside it.
        if (auto error = Request(member, 2, nullptr)) return error;
      } else if (utils::EqualFoldKey(key, "value")) {
        if (auto error = Value(member, mbean)) return error;
      } else if (utils::EqualFoldKey(key, "timestamp")) {
        if (auto error = OptionalInteger(member, "timestamp")) return error;
      } else if (utils::EqualFoldKey(key, "status")) {
        if (auto error = OptionalInteger(member, "status")) return error;
      } else {
        if (auto error = Skip(member, 2)) return error;
      }
    }
    return simdjson::SUCCESS;
  }

  // "value": the attributes of a plain MBean, or for a pattern the attributes of each MBean it
  // matched, by name. Absent or null: no reading.
  error_code Value(ondemand::value value, std::string_view mbean) {
    ondemand::json_type type;
    if (auto error = value.type().get(type)) return error;
    if (type == ondemand::json_type::null) return Skip(value, type, 2);
    if (type != ondemand::json_type::object) return TypeProblem("\"value\" is not an object");
    ondemand::object values;
    if (auto error = value.get_object().get(values)) return error;
    if (mbean.find('*') == std::string_view::npos) return Attributes(values, mbean, configTags_);

    const std::vector<LiftedKey>* lifts = nullptr;
    if (auto it = lifts_.find(mbean); it != lifts_.end() && !it->second.empty()) {
      lifts = &it->second;
    }
    const size_t first = out_.metrics_.size();
    std::optional<ElementError> failed;
    for (auto field : values) {
      if (auto error = field.error()) return error;
      std::string_view matched;
      if (auto error = Key(field.value_unsafe(), matched)) return error;
      ondemand::value attributes = field.value_unsafe().value();
      if (failed) {
        if (auto error = Skip(attributes, 3)) return error;
        continue;
      }

      const TagList* tags = configTags_;
      std::string_view named = matched;
      if (lifts) {
        for (const LiftedKey& lift : *lifts) {
          if (!lift.error.empty()) failed = ElementError{std::string(mbean), ""};
        }
        if (failed) {
          if (auto error = Skip(attributes, 3)) return error;
          continue;
        }
        TagList lifted;
        lifted.reserve(configTags_->size() + lifts->size());
        lifted = *configTags_;
        for (const LiftedKey& lift : *lifts) {
          std::optional<std::string_view> captured = Lift(lift, matched);
          if (!captured) continue;
          auto same = std::find_if(lifted.begin(), lifted.end(),
                                   [&](const auto& tag) { return tag.first == lift.key; });
          if (same != lifted.end()) {
            same->second = *captured;
          } else {
            lifted.emplace_back(lift.key, *captured);
          }
        }
        out_.tags_.push_back(std::move(lifted));
        tags = &out_.tags_.back();
        named = mbean;
      }

      ondemand::json_type attributesType;
      if (auto error = attributes.type().get(attributesType)) return error;
      if (attributesType == ondemand::json_type::null) {
        if (auto error = Skip(attributes, attributesType, 3)) return error;
        continue;
      }
      if (attributesType != ondemand::json_type::object) {
        std::string_view raw;
        if (auto error = Raw(attributes, 3, raw)) return error;
        failed = ElementError{std::string(mbean),
                              fmt::format("the attributes of {} are not an object: {}",
                                          platform::Quote(matched), raw.substr(0, 64))};
        continue;
      }
      ondemand::object object;
      if (auto error = attributes.get_object().get(object)) return error;
      if (auto error = Attributes(object, named, tags)) return error;
    }
    if (failed) {
      out_.metrics_.resize(first);
      errors_.push_back(std::move(*failed));
    }
    return simdjson::SUCCESS;
  }

  // The readings of one MBean's attributes: one per member of an object, none for null, one
  // for anything else.
  error_code Attributes(ondemand::object attributes, std::string_view mbean, const TagList* tags) {
    for (auto field : attributes) {
      if (auto error = field.error()) return error;
      std::string_view attribute;
      if (auto error = Key(field.value_unsafe(), attribute)) return error;
      ondemand::value value = field.value_unsafe().value();
      ondemand::json_type type;
      if (auto error = value.type().get(type)) return error;
      if (type == ondemand::json_type::object) {
        ondemand::object members;
        if (auto error = value.get_object().get(members)) return error;
        for (auto member : members) {
          if (auto error = member.error()) return error;
          std::string_view name;
          if (auto error = Key(member.value_unsafe(), name)) return error;
          ondemand::value memberValue = member.value_unsafe().value();
          std::string_view raw;
          if (auto error = Raw(memberValue, 5, raw)) return error;
          out_.metrics_.push_back({mbean, attribute, name, raw, tags});
        }
        continue;
      }
      std::string_view raw;
      if (auto error = Raw(value, 4, raw)) return error;
      if (type == ondemand::json_type::null) continue;
      out_.metrics_.push_back({mbean, attribute, attribute, raw, tags});
    }
    return simdjson::SUCCESS;
  }

  Readings& out_;
  const std::map<std::string, std::vector<LiftedKey>, std::less<>>& lifts_;
  const TagList* configTags_ = nullptr;
  std::string scratch_;
  std::vector<ElementError> errors_;
  std::string typeProblem_;
};

Jolokia::Jolokia(configurator::CollectJolokia config, std::shared_ptr<logger::Logger> logger)
    : config_(std::move(config)),
      logger_(logger ? std::move(logger) : logger::Discard()),
      tags_(config_.Tags.begin(), config_.Tags.end()) {}

// Kept while the replies stay below this size: the parser holds about six times the largest
// reply it has read, which would otherwise stay with the agent for the rest of its life after
// one large reply. Below it, the next reply reuses the buffers instead of making and touching
// new ones (a third of a decode's time for a reply of 1 MB).
constexpr size_t kKeptParserCapacity = size_t{1} << 20;

struct Jolokia::Parser {
  ondemand::parser parser;
};

Jolokia::~Jolokia() = default;

Result<> Jolokia::Init() {
  logger_->Infof("Initialize the Jolokia collect data for {}",
                 platform::Quote(platform::RedactedURL(config_.Endpoint)));
  if (!httpClient) httpClient = platform::CreateHTTPClient({});
  return {};
}

Result<> Jolokia::prepareQuery() {
  if (!requestQuery_.empty()) return {};
  std::string body = "[";
  std::map<std::string, std::vector<LiftedKey>, std::less<>> names;
  for (const configurator::CollectJolokiaMBean& entry : config_.MBeans) {
    if (body.size() > 1) body += ',';
    body += "{\"mbean\":";
    utils::AppendJSONString(body, entry.Mbean);
    body += ",\"attribute\":";
    if (entry.Attributes.empty()) {
      // No list reads every attribute of the MBean.
      body += "null";
    } else {
      body += '[';
      for (size_t i = 0; i < entry.Attributes.size(); ++i) {
        if (i > 0) body += ',';
        utils::AppendJSONString(body, entry.Attributes[i]);
      }
      body += ']';
    }
    body += ",\"type\":\"READ\"}";

    std::vector<LiftedKey> lifts;
    for (const std::string& key : entry.Name) {
      // The key goes into the expression as written: operators may match several keys at once.
      auto expression = std::make_shared<RE2>(fmt::format("[,:]{}=([^,]+)", key), RE2::Quiet);
      LiftedKey lift{key, nullptr, "", key.find_first_of("\\.+*?()|[]{}^$") == std::string::npos};
      if (expression->ok()) {
        lift.expression = std::move(expression);
      } else {
        lift.error = expression->error();
      }
      lifts.push_back(std::move(lift));
    }
    // A later entry for the same MBean text replaces the list.
    names.insert_or_assign(entry.Mbean, std::move(lifts));
  }
  body += ']';
  requestQuery_ = std::move(body);
  mbeanName_ = std::move(names);
  return {};
}

Result<Readings> Jolokia::parseResponse(std::string body) {
  Readings readings;
  readings.body_ = std::move(body);
  readings.metrics_.reserve(lastReadings_);
  if (!parser_) parser_ = std::make_unique<Parser>();
  std::vector<Decoder::ElementError> errors;
  Decoder decoder(readings, mbeanName_, tags_);
  Result<> done = decoder.Decode(parser_->parser, errors);
  if (parser_->parser.capacity() > kKeptParserCapacity) parser_.reset();
  if (!done) return std::unexpected(done.error());
  lastReadings_ = readings.size();
  for (const Decoder::ElementError& e : errors) {
    if (!e.detail.empty()) logger_->Debug(e.detail);
    logger_->Errorf("Error during parsing data for mbean {}", e.mbean);
  }
  return readings;
}

Result<Readings> Jolokia::Collect(const Context& ctx) {
  if (auto prepared = prepareQuery(); !prepared) return std::unexpected(prepared.error());
  if (!httpClient) httpClient = platform::CreateHTTPClient({});
  platform::HTTPRequest request{.method = "POST", .url = config_.Endpoint, .body = requestQuery_};
  request.timeout = requestTimeout;
  if (!config_.HTTPUsername.empty()) {
    request.basic_auth = platform::HTTPBasicAuth{config_.HTTPUsername, config_.HTTPPassword};
  }
  Result<platform::HTTPResponse> response = httpClient->Do(ctx, request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return Failf("HTTP[{}]: {}", response->status, platform::StatusLine(response->status));
  }
  return parseResponse(std::move(response->body));
}

}  // namespace ostrel::collectdata::jolokia

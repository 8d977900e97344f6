/*
 * Turns a tree of loosely typed values into configuration records. Decode and DecodeOutput start
 * from a default-built record and recurse through the DecodeValue overloads: records visit their
 * fields with a Decoder, lists and mappings go item by item, and scalars convert between texts,
 * numbers and booleans. A missing or null key leaves the field as it was, and a key that no field
 * asks for is ignored. The first mismatch ends the work with an error naming its path, such as
 * collect.databases[0].type.
 */
#include "configurator/decode.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "configurator/fields.h"

namespace ostrel::configurator {

namespace {

using utils::List;
using utils::Map;
using utils::Value;

// The case numbers are the positions of the alternatives in Value's storage, with null at 0
// falling to the default. The switches below rely on the same numbering, so a change of that order
// must reach them all.
std::string Describe(const Value& v) {
  switch (v.storage().index()) {
    case 1:
      return v.AsBool() ? "the boolean true" : "the boolean false";
    case 2:
      return fmt::format("the integer {}", v.AsInt());
    case 3:
      return fmt::format("the number {}", v.AsDouble());
    case 4:
      return fmt::format("the text \"{}\"", v.AsString());
    case 5:
      return "a list";
    case 6:
      return "a mapping";
    default:
      return "nothing";
  }
}

Error Mismatch(const std::string& path, std::string_view expected, const Value& got) {
  return Error{fmt::format("Failed to decode the configuration: '{}' expects {}, got {}", path,
                           expected, Describe(got))};
}

// Only these spellings count: "yes" or "tRUE" gives nullopt, which the caller reports. Empty text
// is false, just as the number parsers read it as zero.
std::optional<bool> ParseBoolText(const std::string& s) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False", ""};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Integers written as texts, with the prefixes 0x, 0o, 0b and a leading 0 for octal.
std::optional<int64_t> ParseIntText(const std::string& s) {
  if (s.empty()) return 0;
  std::string digits = s;
  bool negative = false;
  // The sign comes off first so that the prefix tests see the digits: "-0x10" becomes "0x10", then
  // base 16 and magnitude 16, and ends as -16.
  if (digits[0] == '-' || digits[0] == '+') {
    negative = digits[0] == '-';
    digits.erase(0, 1);
  }
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.erase(0, 2);
  } else if (digits.starts_with("0o") || digits.starts_with("0O")) {
    base = 8;
    digits.erase(0, 2);
  } else if (digits.starts_with("0b") || digits.starts_with("0B")) {
    base = 2;
    digits.erase(0, 2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    // The leading zero can stay, being a valid octal digit: "010" gives 8, while "08" stops at the
    // 8 and is refused below.
    base = 8;
  }
  // strtoull would itself skip spaces and take a second sign, so "+-5" has to be refused before
  // the call. A bare "0x" is empty by now.
  if (digits.empty() || digits[0] == '-' || digits[0] == '+' || std::isspace(digits[0])) {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive, to 2^63. Subtracting in unsigned
    // arithmetic keeps that value free of signed overflow.
    if (magnitude > (1ULL << 63)) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<int64_t>(magnitude);
}

std::optional<double> ParseFloatText(const std::string& s) {
  if (s.empty()) return 0.0;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // Refuses out-of-range numbers such as "1e999", trailing characters, and the leading space that
  // strtod would skip.
  if (errno == ERANGE || *end != '\0' || std::isspace(static_cast<unsigned char>(s[0]))) {
    return std::nullopt;
  }
  return d;
}

// Shortest text that reads back as the same number, as configurations expect ("0.25", "3").
std::string FloatText(double d) {
  return fmt::format("{}", d);
}

// Declared ahead because Decoder calls it before its definition. The plain overloads win over it
// on an exact match, and a new one must stand above Decoder to be found there.
template <typename T>
Result<> DecodeValue(const Value& v, T& out, const std::string& path);

Result<> DecodeValue(const Value& v, std::string& out, const std::string& path) {
  switch (v.storage().index()) {
    case 0:
      return {};
    case 1:
      // As one character: assigning a one-character literal here makes GCC 12 at -O2 and above
      // warn about an impossible overlapping copy (-Wrestrict), a false positive.
      out.assign(1, v.AsBool() ? '1' : '0');
      return {};
    case 2:
      out = std::to_string(v.AsInt());
      return {};
    case 3:
      out = FloatText(v.AsDouble());
      return {};
    case 4:
      out = v.AsString();
      return {};
    default:
      return std::unexpected(Mismatch(path, "a text", v));
  }
}

Result<> DecodeValue(const Value& v, bool& out, const std::string& path) {
  switch (v.storage().index()) {
    case 0:
      return {};
    case 1:
      out = v.AsBool();
      return {};
    case 2:
      out = v.AsInt() != 0;
      return {};
    case 3:
      out = v.AsDouble() != 0;
      return {};
    case 4:
      if (auto b = ParseBoolText(v.AsString())) {
        out = *b;
        return {};
      }
      [[fallthrough]];
    default:
      return std::unexpected(Mismatch(path, "a boolean", v));
  }
}

// Every form is first brought to int64_t, then checked against the target's range, so 70000 for a
// uint16_t is an error rather than a wrapped value.
template <typename Int>
requires std::is_integral_v<Int> Result<> DecodeInteger(const Value& v, Int& out,
                                                        const std::string& path) {
  std::optional<int64_t> n;
  switch (v.storage().index()) {
    case 0:
      return {};
    case 1:
      n = v.AsBool() ? 1 : 0;
      break;
    case 2:
      n = v.AsInt();
      break;
    case 3:
      // Casting NaN, an infinity or a value beyond int64_t is undefined, hence the bound just
      // under 2^63. Fractions are cut: 2.7 gives 2.
      if (std::isfinite(v.AsDouble()) && std::fabs(v.AsDouble()) < 9.2e18) {
        n = static_cast<int64_t>(v.AsDouble());
      }
      break;
    case 4:
      n = ParseIntText(v.AsString());
      break;
    default:
      break;
  }
  constexpr int64_t kMin = static_cast<int64_t>(std::numeric_limits<Int>::min());
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<Int>::max());
  // The upper bound is compared unsigned for positive values only; a cast -1 would look larger
  // than kMax.
  if (!n || *n < kMin || (*n > 0 && static_cast<uint64_t>(*n) > kMax)) {
    return std::unexpected(Mismatch(path, fmt::format("an integer from {} to {}", kMin, kMax), v));
  }
  out = static_cast<Int>(*n);
  return {};
}

Result<> DecodeValue(const Value& v, int64_t& out, const std::string& path) {
  return DecodeInteger(v, out, path);
}
Result<> DecodeValue(const Value& v, uint16_t& out, const std::string& path) {
  return DecodeInteger(v, out, path);
}

Result<> DecodeValue(const Value& v, double& out, const std::string& path) {
  switch (v.storage().index()) {
    case 0:
      return {};
    case 1:
      out = v.AsBool() ? 1 : 0;
      return {};
    case 2:
      out = static_cast<double>(v.AsInt());
      return {};
    case 3:
      out = v.AsDouble();
      return {};
    case 4:
      if (auto d = ParseFloatText(v.AsString())) {
        out = *d;
        return {};
      }
      [[fallthrough]];
    default:
      return std::unexpected(Mismatch(path, "a number", v));
  }
}

// `out` is replaced only once all items have decoded. A null item becomes an empty text.
Result<> DecodeValue(const Value& v, std::vector<std::string>& out, const std::string& path) {
  if (v.IsNull()) return {};
  std::vector<std::string> result;
  if (v.IsList()) {
    for (size_t i = 0; i < v.AsList().size(); ++i) {
      std::string item;
      if (auto r = DecodeValue(v.AsList()[i], item, fmt::format("{}[{}]", path, i)); !r) return r;
      result.push_back(std::move(item));
    }
  } else if (v.IsString()) {
    // One text stands for a comma-separated list.
    const std::string& s = v.AsString();
    size_t start = 0;
    while (!s.empty()) {
      size_t comma = s.find(',', start);
      // Nothing is trimmed: "a, b" gives "a" and " b", and "a," ends with an empty item. At the
      // last item the huge count is clamped by substr.
      result.push_back(s.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (v.IsMap()) {
    return std::unexpected(Mismatch(path, "a list of texts", v));
  } else {
    std::string item;
    if (auto r = DecodeValue(v, item, path); !r) return r;
    result.push_back(std::move(item));
  }
  out = std::move(result);
  return {};
}

Result<> DecodeValue(const Value& v, StringMap& out, const std::string& path) {
  if (v.IsNull()) return {};
  if (!v.IsMap()) return std::unexpected(Mismatch(path, "a mapping", v));
  StringMap result;
  for (const auto& [key, item] : v.AsMap()) {
    std::string text;
    if (auto r = DecodeValue(item, text, path + "." + key); !r) return r;
    result.insert_or_assign(key, std::move(text));
  }
  out = std::move(result);
  return {};
}

// The mappings stay undecoded. A null item is an error here, whereas in a list of records it
// yields a default record.
Result<> DecodeValue(const Value& v, std::vector<Map>& out, const std::string& path) {
  if (v.IsNull()) return {};
  if (!v.IsList()) return std::unexpected(Mismatch(path, "a list of mappings", v));
  std::vector<Map> result;
  for (size_t i = 0; i < v.AsList().size(); ++i) {
    const Value& item = v.AsList()[i];
    if (!item.IsMap()) {
      return std::unexpected(Mismatch(fmt::format("{}[{}]", path, i), "a mapping", item));
    }
    result.push_back(item.AsMap());
  }
  out = std::move(result);
  return {};
}

// Finds a field's key in a mapping: the exact key first, then any key equal to it in any case
// (mappings inside lists keep the case they were written in).
const Value* FindKey(const Map& map, const std::string& key) {
  if (auto it = map.find(key); it != map.end()) return &it->second;
  for (const auto& [k, v] : map) {
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &v;
    }
  }
  return nullptr;
}

// Fields cannot be stopped midway, so the first error is kept and later calls return at once. It
// holds references, so it must not outlive the mapping or the path.
struct Decoder {
  const Map& source;
  const std::string& path;
  Result<> result = {};

  template <typename T>
  void operator()(const char* key, T& field, FieldOptions) {
    if (!result) return;
    const Value* v = FindKey(source, key);
    if (v == nullptr) return;
    result = DecodeValue(*v, field, path.empty() ? std::string(key) : path + "." + key);
  }
};

template <typename T>
Result<> DecodeValue(const Value& v, T& out, const std::string& path) {
  if constexpr (Record<T>) {
    if (v.IsNull()) return {};
    if (!v.IsMap()) return std::unexpected(Mismatch(path, "a mapping", v));
    Decoder d{v.AsMap(), path};
    // Fills the record in place, so an error can leave it half filled; Decode and DecodeOutput
    // then return only the error.
    Fields(out, d);
    return d.result;
  } else {
    // Lists of records.
    using Item = typename T::value_type;
    if (v.IsNull()) return {};
    if (!v.IsList()) return std::unexpected(Mismatch(path, "a list", v));
    T result;
    for (size_t i = 0; i < v.AsList().size(); ++i) {
      Item item{};
      if (auto r = DecodeValue(v.AsList()[i], item, fmt::format("{}[{}]", path, i)); !r) {
        return r;
      }
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return {};
  }
}

}  // namespace

Result<Configurator> Decode(const Value& tree) {
  Configurator config;
  if (auto r = DecodeValue(tree, config, ""); !r) return std::unexpected(r.error());
  return config;
}

// The tree is the output block itself, so paths start at "kelvo", as in kelvo.token.
Result<OutputConfig> DecodeOutput(const Value& tree) {
  OutputConfig output;
  if (auto r = DecodeValue(tree, output, "kelvo"); !r) return std::unexpected(r.error());
  return output;
}

}  // namespace ostrel::configurator

/*
 * Turns parsed JSON into its canonical bytes by a recursive walk over the simdjson tree.
 * CanonicalJSON parses the text and starts the walk; AppendCanonicalJSON then writes scalars
 * directly and calls itself for members and items, with one output string passed through the whole
 * recursion. The first failure ends the walk and travels up unchanged, so after an error the
 * output string may hold an unfinished prefix.
 */
#include "platform/canonical_json.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "platform/quote.h"

namespace ostrel::platform {

namespace {

// Takes the decoded text, so control characters and UTF-8 bytes go out raw, while a"b becomes
// "a\"b".
void AppendString(std::string_view s, std::string& out) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

Result<> AppendCanonicalJSON(const simdjson::dom::element& value, std::string& out) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::OBJECT: {
      std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
      const simdjson::dom::object object = value.get_object().value_unsafe();
      for (auto field : object) {
        members.emplace_back(field.key, field.value);
      }
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      for (size_t i = 0; i < members.size(); ++i) {
        // Sorting puts equal names side by side: a, b, a becomes a, a, b and is caught at i = 1.
        if (i > 0 && members[i].first == members[i - 1].first) {
          return Failf("canonical JSON: duplicate member {}", Quote(members[i].first));
        }
        if (i > 0) out.push_back(',');
        AppendString(members[i].first, out);
        out.push_back(':');
        if (auto r = AppendCanonicalJSON(members[i].second, out); !r) return r;
      }
      out.push_back('}');
      return {};
    }
    case element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      const simdjson::dom::array array = value.get_array().value_unsafe();
      for (auto item : array) {
        if (!first) out.push_back(',');
        first = false;
        if (auto r = AppendCanonicalJSON(item, out); !r) return r;
      }
      out.push_back(']');
      return {};
    }
    case element_type::STRING:
      AppendString(value.get_string().value_unsafe(), out);
      return {};
    case element_type::INT64:
      out += std::to_string(value.get_int64().value_unsafe());
      return {};
    // simdjson reports this type for integers above the signed 64-bit maximum.
    case element_type::UINT64:
      out += std::to_string(value.get_uint64().value_unsafe());
      return {};
    case element_type::DOUBLE:
      return Fail("canonical JSON: floating-point number");
    case element_type::BOOL:
      out += value.get_bool().value_unsafe() ? "true" : "false";
      return {};
    case element_type::NULL_VALUE:
      out += "null";
      return {};
  }
  return Fail("canonical JSON: unknown value");
}

Result<std::string> CanonicalJSON(std::string_view json) {
  // The elements and string views used in the walk point into memory the parser owns, so it has to
  // outlive them.
  simdjson::dom::parser parser;
  simdjson::padded_string padded(json);
  simdjson::dom::element root;
  if (auto err = parser.parse(padded).get(root); err) {
    return Failf("canonical JSON: {}", simdjson::error_message(err));
  }
  std::string out;
  if (auto r = AppendCanonicalJSON(root, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace ostrel::platform

// The agent's JSON writer, and the small pieces of JSON reading that do not need a parser.
//
// Everything JSON the agent writes goes through here: batch bodies, retention files, gateway
// replies, log records, the log position file. The receiving side is written against Go's
// encoding/json, so the output follows its rules byte for byte:
//   - a double quote and a backslash are escaped with a backslash;
//   - line feed, carriage return and tab are written \n, \r, \t; every other byte below 0x20
//     (backspace and form feed included) as \u00XX with lowercase hex digits; 0x7F is kept;
//   - "<", ">" and "&" are written \u003c, \u003e, \u0026, so a body can be embedded in HTML
//     without being read as markup;
//   - U+2028 and U+2029 are written \u2028 and \u2029 (JavaScript treats them as line ends);
//   - every byte that is not part of a valid UTF-8 sequence is replaced by \ufffd, one per byte:
//     a truncated sequence E2 82 gives two, an overlong C0 80 two, a UTF-8 encoded surrogate
//     ED A0 80 three, a code point above U+10FFFF (F4 90 80 80) four. A valid encoded U+FFFD
//     stays as it is. So the output is always valid UTF-8 and nothing fails to encode;
//   - map keys are written in ascending byte order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "utils/tags.h"

namespace ostrel::utils {

// Appends `s` as a JSON string, enclosing double quotes included.
void AppendJSONString(std::string& out, std::string_view s);

// The same, returned as a new string.
std::string JSONString(std::string_view s);

// Appends `"key":` for the member of an object.
void AppendJSONKey(std::string& out, std::string_view key);

// Appends the map as a JSON object of strings, keys in ascending byte order, e.g.
// {"a":"1","b":"2"}; an empty map gives {}. Empty values are written like any other.
void AppendJSONStringMap(std::string& out, const Tags& map);

// Case-insensitive match of an object key against a field name, the way Go's encoding/json
// pairs keys with record fields: ASCII letters match in either case, and so do the four
// non-ASCII letters that Go's simple case folding maps onto ASCII ones: the long s (U+017F)
// matches "s", the Kelvin sign (U+212A) "k", the dotted capital I (U+0130) and the dotless
// small i (U+0131) "i". `field` is the ASCII name of the field.
bool EqualFoldKey(std::string_view key, std::string_view field);

// The text of the first JSON value in `input`, leading white space skipped; whatever follows
// that value is not looked at (a stream of values, or trailing bytes after a body, is read
// like Go's json.Decoder reads its first value). Only the extent is found here: the text is
// not validated, that is left to the parser the caller hands it to.
// Errors: "Invalid JSON: empty input" when there is nothing but white space,
// "Invalid JSON: unexpected end of input" when an object, array or string is not closed,
// "Invalid JSON: invalid character 'x' looking for beginning of value" (the character written
// as \xNN when it is not printable ASCII) when no value can start there.
Result<std::string_view> FirstJSONValue(std::string_view input);

// Whether `s` is exactly one JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJSONNumber(std::string_view s);

// A value's raw text as a parser hands it over (simdjson's raw_json_token), without the white
// space that follows it in the document.
std::string_view TrimJSONToken(std::string_view s);

}  // namespace ostrel::utils

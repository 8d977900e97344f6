/*
 * Checks the JSON text helpers byte for byte: the writers for strings, keys and string maps, the
 * case-folding key match, the search for the first value in a buffer, and the number grammar. Much
 * of it is tables of input and expected result that a loop walks, streaming the failing input into
 * the message. Where a writer appends to a buffer, the buffer often starts with a character or two
 * that must survive. Two tests slide special bytes through a filler of forty letters, so that a
 * scan working in blocks meets them at every offset.
 */
#include "utils/json.h"

#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::utils {
namespace {

using namespace std::string_literals;

// The input is a std::string and not a C string because one case holds a NUL byte: its literal
// carries the s suffix, which keeps the full length instead of stopping at the first zero.
struct EscapeCase {
  const char* label;
  std::string input;
  std::string want;  // the complete JSON string, quotes included
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EscapeCase. Without it a failing parameter would be printed as a dump of the object's bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << c.label;
}

class JSONStringTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JSONStringTest, WritesExactBytes) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(JSONString(c.input), c.want) << c.label;
  // The leading "x" shows that the append form adds after what is there and does not clear it: an
  // empty input must give x"".
  std::string out = "x";
  AppendJSONString(out, c.input);
  EXPECT_EQ(out, "x" + c.want) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, JSONStringTest,
    ::testing::Values(
        EscapeCase{"empty", "", R"("")"},
        EscapeCase{"plain", "hostname web-1.example", R"("hostname web-1.example")"},
        EscapeCase{"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        EscapeCase{"line feed, carriage return, tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
        EscapeCase{"other control bytes as \\u00XX lowercase", "\x00\x01\x07\x08\x0b\x0c\x1b\x1f"s,
                   R"("\u0000\u0001\u0007\u0008\u000b\u000c\u001b\u001f")"},
        EscapeCase{"DEL is kept", "a\x7f", "\"a\x7f\""},
        EscapeCase{"HTML characters", "<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
        EscapeCase{"slash and single quote are kept", "a/b'c", R"("a/b'c")"},
        EscapeCase{"valid multi-byte text is kept", "é € 😀 \xf4\x8f\xbf\xbf",
                   "\"é € 😀 \xf4\x8f\xbf\xbf\""},
        EscapeCase{"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        EscapeCase{"neighbours of the separators are kept", "\u2027\u202a", "\"\u2027\u202a\""},
        EscapeCase{"valid replacement character is kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        EscapeCase{"last code points before and after the surrogates", "\xed\x9f\xbf\xee\x80\x80",
                   "\"\xed\x9f\xbf\xee\x80\x80\""},
        EscapeCase{"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
        EscapeCase{"byte FF", "\xff", R"("\ufffd")"},
        EscapeCase{"truncated 3-byte sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
        EscapeCase{"truncated sequence before ASCII", "\xe2\x82z", R"("\ufffd\ufffdz")"},
        EscapeCase{"truncated 4-byte sequence before a valid one", "\xf0\x9f\x98\xc3\xa9",
                   "\"\\ufffd\\ufffd\\ufffd\xc3\xa9\""},
        EscapeCase{"overlong 2-byte NUL", "\xc0\x80", R"("\ufffd\ufffd")"},
        EscapeCase{"overlong 3-byte slash", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"overlong 4-byte", "\xf0\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"encoded surrogate U+D800", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"encoded surrogate U+DFFF", "\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"lead byte F5", "\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"escapes inside a long run",
                   "0123456789abcdef0123\"456789abcdef<0123456789\xc3\xa9\x01tail",
                   "\"0123456789abcdef0123\\\"456789abcdef\\u003c0123456789\xc3\xa9\\u0001tail\""}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, and the
      // labels have spaces, so the index is used: the first case is Case0.
      return "Case" + std::to_string(info.index);
    });

// The fast scan looks at sixteen bytes at a time; a byte to escape or check must be found at
// every position of a block, in the tail, and a sequence must be checked across a block border.
TEST(JSONStringTest, FindsEveryPositionInLongText) {
  // The two-byte é must come out unchanged, although the scan has to stop and check it. The last
  // entry is a sequence cut short, which must be noticed both before an "a" and at the end of the
  // text.
  const struct {
    std::string_view insert;
    std::string_view written;
  } specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {"\x1f", "\\u001f"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xe2\x82", "\\ufffd\\ufffd"},
  };
  for (const auto& special : specials) {
    // The upper bound is inclusive: at 40, substr(40) is a legal empty string and the special
    // bytes come last. At 15 a two-byte insert fills offsets 15 and 16, so it straddles the first
    // block border.
    for (size_t at = 0; at <= 40; ++at) {
      std::string filler(40, 'a');
      std::string input = filler.substr(0, at) + std::string(special.insert) + filler.substr(at);
      std::string want =
          "\"" + filler.substr(0, at) + std::string(special.written) + filler.substr(at) + "\"";
      EXPECT_EQ(JSONString(input), want) << "at " << at << " insert " << special.written;
    }
  }
}

// Keys are ordered by byte value, not alphabetically without case: "B" (0x42) comes before "a"
// (0x61), and "a" before its extension "ab". Both keys and values are escaped, and an empty map
// still gives a complete "{}".
TEST(JSONStringMapTest, WritesSortedKeysAndEscapes) {
  const struct {
    Tags map;
    std::string want;
  } cases[] = {
      {{}, "{}"},
      {{{"k", ""}}, R"({"k":""})"},
      {{{"b", "2"}, {"a", "1"}, {"ab", "3"}, {"B", "0"}}, R"({"B":"0","a":"1","ab":"3","b":"2"})"},
      {{{"<k>", "a\"b"}, {"\n", "\xff"}}, R"({"\n":"\ufffd","\u003ck\u003e":"a\"b"})"},
  };
  for (const auto& c : cases) {
    std::string out = "[";
    AppendJSONStringMap(out, c.map);
    EXPECT_EQ(out, "[" + c.want);
  }
}

TEST(JSONStringMapTest, ManyKeys) {
  Tags map;
  std::string want = "{";
  for (int i = 0; i < 40; ++i) {  // more than fit in the inline sort buffer
    // Two digits make text order equal number order, so the expected string can be built in the
    // same loop. Unpadded, k10 would sort before k2.
    std::string key = fmt::format("k{:02d}", i);
    map[key] = std::to_string(i);
    want += fmt::format("{}\"{}\":\"{}\"", i == 0 ? "" : ",", key, i);
  }
  want += "}";
  std::string out;
  AppendJSONStringMap(out, map);
  EXPECT_EQ(out, want);
}

// The key is written with its quotes and colon and nothing after them, neither a space nor a
// value.
TEST(JSONKeyTest, WritesEscapedKeyAndColon) {
  std::string out = "{";
  AppendJSONKey(out, "a<b");
  EXPECT_EQ(out, R"({"a\u003cb":)");
}

// Keys are compared by character, not by byte count: "ver\xc5\xbfion" has eight bytes and still
// equals the seven of "version". So a length check up front would be wrong. The last case guards
// against folding by flipping one bit: "@" is 0x40 and "`" is 0x60, the same distance as between
// "A" and "a", yet they must differ.
TEST(EqualFoldKeyTest, MatchesLikeGoFieldNames) {
  const struct {
    std::string_view key;
    std::string_view field;
    bool want;
  } cases[] = {
      {"type", "type", true},
      {"TYPE", "type", true},
      {"tYpE", "type", true},
      {"contenttype", "contentType", true},
      {"CONTENTTYPE", "contentType", true},
      {"", "", true},
      {"types", "type", false},
      {"typ", "type", false},
      {"", "type", false},
      {"ty_e", "type", false},
      {"content", "contentType", false},
      {"contentType", "content", false},
      {"ver\xc5\xbfion", "version", true},  // long s
      {"VER\xc5\xbfION", "version", true},  // long s among capitals
      {"vers\xc4\xb0on", "version", true},  // dotted capital I
      {"vers\xc4\xb1on", "version", true},  // dotless small i
      {"\xe2\x84\xaaind", "kind", true},    // Kelvin sign
      {"\xc5\xbfype", "type", false},       // a long s is only an s
      {"typ\xc3\xa9", "type", false},       // é is not e
      {"ver\xc5", "version", false},        // a cut sequence
      {"vers\xc4\xb0", "versi", true},
      {"\xe2\x84", "k", false},
      {"@", "`", false},  // only letters fold
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldKey(c.key, c.field), c.want) << c.key << " vs " << c.field;
  }
}

// Leading white space is skipped and whatever follows the value is ignored. Brackets inside
// strings do not count, and an escaped backslash does not escape the quote after it: in
// {"a":"\\"}"unclosed the string ends at the second of the two quotes around the backslashes, so
// the next brace closes the object. Scalars have no closing mark, so they stop at a space, comma,
// bracket or the end of input.
TEST(FirstJSONValueTest, FindsTheFirstValue) {
  const struct {
    std::string_view input;
    std::string_view want;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {" \t\r\n{\"a\":1} trailing", R"({"a":1})"},
      {R"({"a":"}"}x)", R"({"a":"}"})"},
      {R"({"a":"\"}"}{)", R"({"a":"\"}"})"},
      {R"({"a":"\\"}"unclosed)", R"({"a":"\\"})"},
      {R"({"a":[{"b":[]}]}{"second":1})", R"({"a":[{"b":[]}]})"},
      {"[1,[2]] [3]", "[1,[2]]"},
      {R"("str" "x")", R"("str")"},
      {"null x", "null"},
      {"true,", "true"},
      {"123,4", "123"},
      {"-1.5e3]", "-1.5e3"},
      {"12", "12"},
      {"{]", "{]"},  // mismatched brackets are the parser's to reject
  };
  for (const auto& c : cases) {
    Result<std::string_view> got = FirstJSONValue(c.input);
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.input;
  }
}

// The scan skips sixteen bytes at a time; escapes and brackets inside strings must be seen at
// every position of a block and across block borders.
TEST(FirstJSONValueTest, StringsOfEveryLength) {
  // The last insert is a six-character escape for a backslash. Its letters are plain text to the
  // scan, so the quote that ends the string must still be seen as one.
  const std::string_view inserts[] = {R"(\")", R"(\\)", "}", "]", "{[", R"(\u005c)"};
  for (std::string_view insert : inserts) {
    for (size_t at = 0; at <= 40; ++at) {
      std::string filler(40, 'a');
      std::string text = filler.substr(0, at) + std::string(insert) + filler.substr(at);
      // The second string shrinks from forty letters to none as the first part grows, so both
      // strings also start and end at changing offsets.
      std::string value = R"({"k":")" + text + R"(","b":[{}],"c":")" + filler.substr(at) + "\"}";
      for (std::string_view trailing : {"", "x\"", "}"}) {
        // The result is a string_view, so the text is kept in a named string that lives as long as
        // the checks on it.
        const std::string input = value + std::string(trailing);
        Result<std::string_view> got = FirstJSONValue(input);
        ASSERT_TRUE(got.has_value()) << value << ": " << got.error().message;
        EXPECT_EQ(*got, value) << "at " << at;
      }
      // Dropping the final brace leaves every string closed but the outer object open, so the scan
      // must reach the end and report it.
      std::string cut = value.substr(0, value.size() - 1);
      Result<std::string_view> truncated = FirstJSONValue(cut);
      ASSERT_FALSE(truncated.has_value()) << cut;
      EXPECT_EQ(truncated.error().message, "Invalid JSON: unexpected end of input");
    }
  }
}

// White space alone counts as empty. A byte order mark is not skipped: its first byte is reported,
// written as \xef because it cannot be printed as a character. The input that ends right after a
// backslash checks that skipping the escaped character does not run past the end.
TEST(FirstJSONValueTest, RejectsInputWithoutAValue) {
  const struct {
    std::string_view input;
    std::string_view error;
  } cases[] = {
      {"", "Invalid JSON: empty input"},
      {" \n\t\r", "Invalid JSON: empty input"},
      {R"({"version":"1.0.0","data":[{"type":"met)", "Invalid JSON: unexpected end of input"},
      {R"({"a":1)", "Invalid JSON: unexpected end of input"},
      {R"([{"a":1})", "Invalid JSON: unexpected end of input"},
      {R"("abc)", "Invalid JSON: unexpected end of input"},
      {R"({"a":"\)", "Invalid JSON: unexpected end of input"},
      {"x{}", "Invalid JSON: invalid character 'x' looking for beginning of value"},
      {"}", "Invalid JSON: invalid character '}' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "Invalid JSON: invalid character '\\xef' looking for beginning of value"},
      {"\x01", "Invalid JSON: invalid character '\\x01' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Result<std::string_view> got = FirstJSONValue(c.input);
    ASSERT_FALSE(got.has_value()) << c.input;
    EXPECT_EQ(got.error().message, c.error) << c.input;
  }
}

}  // namespace
}  // namespace ostrel::utils

namespace ostrel::utils {
namespace {

// A digit is required on both sides of the point and after the exponent mark, and a leading zero
// may not be followed by another digit. Even "1 " is refused, so a token with white space behind
// it has to be trimmed first; TrimJSONToken removes that trailing space but leaves leading space
// alone.
TEST(IsJSONNumber, TheGrammarExactly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"0", true},    {"-0", true},   {"12", true},    {"1.5", true},    {"-1.5e10", true},
      {"2E-3", true}, {"1e+2", true}, {"", false},     {"-", false},     {"01", false},
      {"+1", false},  {"1.", false},  {".5", false},   {"1e", false},    {"1e+", false},
      {"NaN", false}, {"1 ", false},  {"0x10", false}, {"1.2.3", false},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(IsJSONNumber(text), number) << text;
  EXPECT_EQ(TrimJSONToken("12 \t\r\n"), "12");
  EXPECT_EQ(TrimJSONToken(" 12"), " 12");
}

}  // namespace
}  // namespace ostrel::utils

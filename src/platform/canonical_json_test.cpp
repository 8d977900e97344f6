/*
 * Table-driven tests that run CanonicalJSON on JSON text and compare either the exact output bytes
 * or the error message. The three tests cover accepted documents, valid JSON that is refused, and
 * text the parser itself rejects.
 */
#include "platform/canonical_json.h"

#include <string>

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(CanonicalJSONTest, WritesTheOneCanonicalForm) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"members sorted, no spaces", R"({ "b" : 1, "a" : [ true, false, null ] })",
       R"({"a":[true,false,null],"b":1})"},
      {"nested objects sorted at every level", R"({"z":{"y":1,"x":{"b":2,"a":3}},"a":{}})",
       R"({"a":{},"z":{"x":{"a":3,"b":2},"y":1}})"},
      {"names sorted by bytes, upper case first", R"({"b":0,"B":0,"a":0,"_type":0,"A":0})",
       R"({"A":0,"B":0,"_type":0,"a":0,"b":0})"},
      {"a prefix sorts before the longer name", R"({"ab":1,"a":2})", R"({"a":2,"ab":1})"},
      {"array order kept", R"([3,1,2])", R"([3,1,2])"},
      {"only quote and backslash escaped", R"({"s":"a\"b\\c\/d\u00e9\n\t\u0001"})",
       "{\"s\":\"a\\\"b\\\\c/d\xc3\xa9\n\t\x01\"}"},
      {"escaped names sorted by their bytes", R"({"\u0062":1,"\u0041":2})", R"({"A":2,"b":1})"},
      {"integers in decimal",
       R"([0,-1,9223372036854775807,18446744073709551615,-9223372036854775808])",
       R"([0,-1,9223372036854775807,18446744073709551615,-9223372036854775808])"},
      {"scalars alone", R"(  "x"  )", R"("x")"},
      {"empty containers", R"({"a":[],"b":{}})", R"({"a":[],"b":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CanonicalJSON(c.input);
    // The message is evaluated just when the assertion fails, which is when an error exists to
    // read.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CanonicalJSONTest, RefusesWhatHasNoCanonicalForm) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // The deep fraction sits inside an object, an array and another object, so its error has to pass
  // up through each level of recursion.
  const Case cases[] = {
      {"fraction", R"({"version":1.0})", "canonical JSON: floating-point number"},
      {"exponent", R"([1e3])", "canonical JSON: floating-point number"},
      {"deep fraction", R"({"a":[{"b":0.5}]})", "canonical JSON: floating-point number"},
      {"duplicate member", R"({"a":1,"b":2,"a":3})", "canonical JSON: duplicate member \"a\""},
      {"duplicate nested", R"({"x":{"k":1,"k":1}})", "canonical JSON: duplicate member \"k\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CanonicalJSON(c.input);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(CanonicalJSONTest, RefusesTextThatIsNotJSON) {
  // The last input is a lone 0xff byte in quotes, which is invalid UTF-8 and not a syntax error.
  for (const std::string input : {"", "{", "{\"a\":}", "[1,]", "{\"a\":1} x", "\"\xff\""}) {
    SCOPED_TRACE(input);
    auto got = CanonicalJSON(input);
    ASSERT_FALSE(got) << *got;
    // Checks just the prefix, because the rest of the message is simdjson's wording.
    EXPECT_TRUE(got.error().message.starts_with("canonical JSON: ")) << got.error().message;
  }
}

}  // namespace
}  // namespace ostrel::platform

#include "platform/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"single 'quote'", R"("single 'quote'")"},
      {std::string("nul\0byte", 8), R"("nul\x00byte")"},
      {"\x04\x1b\x7f", R"("\x04\x1b\x7f")"},
      // Printable Unicode stays as UTF-8, including a literal replacement character.
      {"\u263a caf\u00e9 \u65e5\u672c", "\"\u263a caf\u00e9 \u65e5\u672c\""},
      {"e\u0301", "\"e\u0301\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Added in Unicode 15.0: printable under the tables in use.
      {"\U0001FAF8", "\"\U0001FAF8\""},
      // Spaces other than ASCII space, format characters, C1 controls, unassigned and private
      // use code points.
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u00ad\u200b\u2028\u0085", R"("\u00ad\u200b\u2028\u0085")"},
      {"\u0378", R"("\u0378")"},
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      // Invalid UTF-8: every offending byte on its own.
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x98", R"("\xe2\x98")"},                  // truncated
      {"\xe2\x98x", R"("\xe2\x98x")"},
      {"\x80\u263a", "\"\\x80\u263a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(QuoteTest, PrintableBoundaries) {
  struct Case {
    char32_t code_point;
    bool want;
  };
  const Case cases[] = {
      {0x1F, false},     {0x20, true},      {0x7E, true},    {0x7F, false},   {0x9F, false},
      {0xA0, false},     {0xA1, true},      {0xAD, false},   {0xD800, false}, {0xE000, false},
      {0xFFFD, true},    {0xFFFE, false},   {0x10000, true}, {0xE0100, true}, {0xF0000, false},
      {0x10FFFF, false}, {0x110000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.code_point));
    EXPECT_EQ(IsPrintable(c.code_point), c.want);
  }
}

}  // namespace
}  // namespace ostrel::platform

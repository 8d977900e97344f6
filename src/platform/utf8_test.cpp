#include "platform/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(ValidUtf8, WholeTextByTheDecoderRules) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xf0\x9f\x98\x80 four bytes", true},
      {"caf\xc3", false},           // cut inside the last character
      {"\xc3 and more", false},     // a lead byte without its continuation
      {"a\xc0\x80", false},         // overlong NUL
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"ok\xffok", false},          // never a UTF-8 byte
      {"\x80", false},              // a lone continuation byte
      {"\xe2\x82\xac\xe2\x82", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidUtf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace ostrel::platform

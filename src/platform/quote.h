// Quoting of texts inside messages. Every message that shows a user-supplied text in quotes goes
// through Quote, so a name with a newline, a quote or a broken byte can never garble a log line.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::platform {

// Returns the text in double quotes with Go's escaping (the form of Go's strconv.Quote and
// of "%q" on a string): \a \b \f \n \r \t \v \\ \" for those characters; other control and
// non-printable code points as \xNN (below U+0080), \uNNNN or \UNNNNNNNN; each byte of invalid
// UTF-8 as \xNN; printable Unicode (letters, marks, numbers, punctuation, symbols and the ASCII
// space) kept as it is. Hex digits are lower case.
std::string Quote(std::string_view text);

// Whether the code point counts as printable for Quote.
bool IsPrintable(char32_t code_point);

}  // namespace ostrel::platform

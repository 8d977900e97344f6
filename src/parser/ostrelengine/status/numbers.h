// The number forms of the engine's status file. Integers carry their base in a prefix ("0x"
// hexadecimal, "0o" or a bare leading "0" octal, "0b" binary, otherwise decimal), may have a sign
// and may separate digits with single underscores; floats are plain decimal numbers. Both refuse
// anything around the number: no blanks, no trailing text.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace ostrel::parser::ostrelengine::status {

// A signed integer that fits in `bits` bits (32 or 64). Errors: `parsing "<text>": invalid
// syntax` or `parsing "<text>": value out of range`.
Result<int64_t> ParseInteger(std::string_view text, int bits);

// A decimal number with an optional sign, fraction and exponent ("12", "-0.5", ".5", "5.",
// "1e-3"), rounded to the nearest 32-bit float. A value beyond the largest 32-bit float is out
// of range; one too small for the smallest gives zero. Hexadecimal forms, "inf" and "nan" are
// refused: a latency or a percentage is never one of them, and a NaN would poison every average
// it joins. Errors as for ParseInteger.
Result<float> ParseFloat32(std::string_view text);

}  // namespace ostrel::parser::ostrelengine::status

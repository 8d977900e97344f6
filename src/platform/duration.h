// Durations written as text in the configuration ("30s", "5m", "1h30m"). There is one parser for
// the whole agent so every key accepts exactly the same forms and reports the same errors.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/error.h"

namespace ostrel::platform {

// Parses a sequence of decimal numbers, each with an optional fraction and a unit suffix, with an
// optional leading sign: "300ms", "-1.5h", "2h45m". Units are "ns", "us" (or "µs"), "ms", "s",
// "m" and "h". "0" alone needs no unit. Spaces are not allowed anywhere. A value beyond the range
// of a signed 64-bit count of nanoseconds is an error.
//
// Errors: `time: invalid duration "<text>"`, `time: missing unit in duration "<text>"` and
// `time: unknown unit "<unit>" in duration "<text>"`, where control and non-ASCII bytes of the
// quoted texts are written as \xNN.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Whether ParseDuration accepts the text.
bool IsDuration(std::string_view text);

}  // namespace ostrel::platform

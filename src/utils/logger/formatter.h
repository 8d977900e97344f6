// The line template of the agent's log: literal text with placeholders "%{name}" or
// "%{name:option}". A template is parsed once; formatting a record then walks the parsed parts
// and appends to one string.
//
// Placeholders:
//   %{message}        the record's message
//   %{level}          the level name in capitals (ERROR, INFO, ...)
//   %{time}           the record's local time, "%Y-%m-%d %H:%M:%S"
//   %{time:<layout>}  the record's local time in a strftime layout ("%{time:%H:%M:%S}")
//   %{module}         the record's module name
//   %{id}             the record's process-wide sequence number
//
// An option on any placeholder other than `time` is ignored, so a template written for a
// richer logger ("%{level:.4s}") still prints the value. A placeholder with an unknown name, an
// empty "%{}" or an unterminated "%{" is printed as written: a mistyped template shows up in
// the log instead of stopping the agent. A layout cannot contain "}".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/logger/logger.h"

namespace ostrel::logger {

class Formatter {
 public:
  // The layout of %{time} without an option.
  static constexpr std::string_view kDefaultTimeLayout = "%Y-%m-%d %H:%M:%S";

  explicit Formatter(std::string_view layout);

  std::string Format(const Record& record) const;
  // Appends the formatted record to out.
  void FormatTo(std::string& out, const Record& record) const;

 private:
  enum class Kind { Literal, Message, Level, Time, Module, Id };
  struct Part {
    Kind kind;
    std::string text;  // the literal, or the strftime layout of Time
  };

  void AddLiteral(std::string_view text);

  std::vector<Part> parts_;
  std::size_t literalSize_ = 0;  // to size the output string once
};

}  // namespace ostrel::logger

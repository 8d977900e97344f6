// The error value every operation returns beside its result: one plain message.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace ostrel {

struct Error {
  std::string message;

  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

// Result<T> holds a T or an Error; Result<void> is success or an Error.
template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error{fmt::format(format, std::forward<Args>(args)...)});
}

}  // namespace ostrel

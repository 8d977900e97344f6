// The error value every operation returns beside its result: one plain message.
#pragma once

#include <cstring>
#include <expected>
#include <string>
#include <string_view>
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

// The system's text for an error number, lower case first, so that it reads as the tail of
// "open /x/y: no such file or directory".
inline std::string ErrnoText(int err) {
  const char* text = strerrordesc_np(err);
  if (text == nullptr) return fmt::format("error {}", err);
  std::string s(text);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// "<op> <path>: <system text>", the form of every file-system error of the agent.
inline std::unexpected<Error> SysFail(std::string_view op, std::string_view path, int err) {
  return Failf("{} {}: {}", op, path, ErrnoText(err));
}

}  // namespace ostrel

// The error value every operation returns beside its result: one plain message, and for the few
// failures that a caller must tell apart, a kind.
#pragma once

#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ostrel {

// What a caller may need to know about a failure beyond its text. Set where the failure is born,
// and looked at only by a caller that decides something on it; every other error is kNone.
// Callers never read a decision out of a message, whose wording belongs to a library or to the
// operator.
enum class ErrorKind {
  kNone,
  // No response: the server's TLS certificate chains to no trusted root (self-signed, or issued
  // by an authority the client was not given). Other certificate problems (expired, made out to
  // another name) are kNone.
  kUnknownAuthority,
  // The host has no name of its own, only a loopback one.
  kNoHostname,
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kNone;

  const std::string& what() const { return message; }
  // Errors are equal when their messages are: the message is the error, the kind only answers
  // one question about it.
  bool operator==(const Error& other) const { return message == other.message; }
};

// Result<T> holds a T or an Error; Result<void> is success or an Error.
template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error{std::move(message), kind});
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

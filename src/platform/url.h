// URLs as operators write them in the configuration (endpoints, proxies, gateways, scrape
// targets). Existing configurations were written against the rules of Go's net/url package, so
// the two parsers here follow those rules, error texts included: a URL that was accepted before
// is accepted now, and one that was refused is refused with the message operators know.
//
// The parts of a URL follow RFC 3986:
//
//   [scheme:][//[userinfo@]host][/]path[?query][#fragment]
//   scheme:opaque[?query][#fragment]
//
// Path and Fragment hold the decoded text; RawPath and RawFragment keep the text as written
// only when it cannot be recovered by escaping the decoded text the default way (for example
// "%2F" inside a segment), so that String() gives back what the operator wrote.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ostrel::platform {

// The user name and optional password of the authority, decoded.
struct Userinfo {
  std::string Username;
  std::string Password;
  bool HasPassword = false;  // "user:" has an empty password, "user" has none

  // The escaped form written before "@".
  std::string String() const;

  bool operator==(const Userinfo&) const = default;
};

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // the rest after "scheme:" when it does not begin with "/"
  std::optional<Userinfo> User;
  std::string Host;  // host or host:port, with IPv6 literals in brackets; decoded
  std::string Path;  // decoded
  std::string RawPath;
  bool OmitHost = false;    // "scheme:/path": no "//" before the path
  bool ForceQuery = false;  // a "?" with an empty query
  std::string RawQuery;     // without "?", not decoded
  std::string Fragment;     // without "#", decoded
  std::string RawFragment;

  // The host without the port, and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The digits after the host's last ":", or "" when there is no valid port.
  std::string Port() const;
  bool IsAbs() const { return !Scheme.empty(); }

  // The escaped path: RawPath when it is a valid encoding of Path, else Path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;

  // The URL written back as text; parsing it gives the same URL.
  std::string String() const;

  // Replaces Path (and RawPath) from an escaped path. Fails on a bad percent-escape.
  Result<> SetPath(std::string_view escaped_path);

  // A copy with the escaped elements appended to the path with "/" and the result cleaned of
  // "." and ".." elements and repeated slashes (a trailing "/" of the last element is kept).
  // A relative path stays relative and never climbs above its start.
  Result<URL> JoinPath(const std::vector<std::string_view>& elements) const;

  bool operator==(const URL&) const = default;
};

// Parses an absolute URL or a relative reference, as in a link: a scheme is optional, and
// "localhost:9090/metrics" is the scheme "localhost" with the opaque part "9090/metrics", as RFC
// 3986 reads it. "#" starts the fragment. Refused: ASCII control characters (before the
// fragment), invalid percent-escapes, a ":" first (`missing protocol scheme`), a ":" in the first
// segment of a relative path, bad characters or ports in the host, a "[" without "]".
//
// Errors read `parse "<text>": <reason>`, the text quoted with escapes.
Result<URL> ParseURL(std::string_view text);

// Parses the target of an HTTP request: an absolute URL whose scheme is followed by "/" or "//"
// ("http://host:9090/metrics", "file:/x"), or an absolute path ("/metrics"). There is no
// fragment: a "#" is part of the path or query. The empty text is refused (`empty url`), and so
// are relative paths and a scheme followed by anything but "/" (`invalid URI for request`): a
// request cannot be sent to "localhost:9090/metrics", whose "scheme" is really a host name.
//
// This is Go's url.ParseRequestURI except for that last rule, which Go does not have (it takes
// "localhost:9090/metrics" as an opaque URL).
Result<URL> ParseRequestURL(std::string_view text);

// Lexical clean of a slash-separated path: repeated slashes become one, "." elements go, each
// ".." removes the element before it (and is dropped at the root), a trailing slash goes. The
// empty result is ".". Nothing is looked up on disk. Same rules as Go's path.Clean.
std::string CleanPath(std::string_view path);

}  // namespace ostrel::platform

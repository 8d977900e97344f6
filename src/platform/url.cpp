#include "platform/url.h"

#include <cstdint>
#include <utility>

#include "platform/quote.h"

namespace ostrel::platform {
namespace {

// Which part of a URL a text belongs to: each part allows a different set of bytes unescaped.
enum class Encoding { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9');
}

bool IsHex(unsigned char c) {
  return ('0' <= c && c <= '9') || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F');
}

unsigned char Unhex(unsigned char c) {
  if ('0' <= c && c <= '9') return c - '0';
  if ('a' <= c && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether a byte has to be percent-escaped in the given part.
bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    // Hosts allow the sub-delims, ":" before the port, brackets around IPv6 literals, and the
    // few bytes that could only be refused later anyway because hosts cannot escape ASCII.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Encoding::kPath:
          // The path is handled as a whole, so "/", ";" and "," keep their meaning unescaped.
          return c == '?';
        case Encoding::kUserPassword:
          // ":" separates the password, "@" ends the userinfo.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Decodes the percent-escapes of one part, checking that they are well formed. In a host only
// non-ASCII bytes may be escaped (and "%25", which introduces an IPv6 zone).
Result<std::string> Unescape(std::string_view s, Encoding mode) {
  size_t escapes = 0;
  bool has_plus = false;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      ++escapes;
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Failf("invalid URL escape {}", Quote(s.substr(i, 3)));
      }
      const std::string_view escape = s.substr(i, 3);
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && escape != "%25") {
        return Failf("invalid URL escape {}", Quote(escape));
      }
      if (mode == Encoding::kZone) {
        // A zone may escape anything, but only to spell bytes that a host name could hold
        // (plus the space that some systems put in interface names).
        const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (escape != "%25" && v != ' ' && ShouldEscape(v, Encoding::kHost)) {
          return Failf("invalid URL escape {}", Quote(escape));
        }
      }
      i += 3;
    } else if (c == '+') {
      has_plus = mode == Encoding::kQueryComponent;
      ++i;
    } else {
      if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 &&
          ShouldEscape(c, mode)) {
        return Failf("invalid character {} in host name", Quote(s.substr(i, 1)));
      }
      ++i;
    }
  }
  if (escapes == 0 && !has_plus) return std::string(s);
  std::string out;
  out.reserve(s.size() - 2 * escapes);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Encoding::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Encoding::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Whether a raw path or fragment only holds bytes that may stand unescaped, so that it can be
// written back as it was given.
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (const char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':  // not in the RFC's pchar, but left alone by every browser
      case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ContainsControl(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// ":" followed by decimal digits, or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsSchemeLetter(char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z');
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// Splits a leading "scheme:" off. A text that does not start with a letter, or reaches a byte
// that cannot be part of a scheme before any ":", has no scheme.
Result<SchemeSplit> SplitScheme(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsSchemeLetter(c)) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, text};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return SchemeSplit{text.substr(0, i), text.substr(i + 1)};
    }
    return SchemeSplit{{}, text};
  }
  return SchemeSplit{{}, text};
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // An IP literal, optionally with an RFC 6874 zone: "[fe80::1%25en0]:80".
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Failf("invalid port {} after host", Quote(colon_port));
    }
    // The zone may escape nearly anything, the address itself only non-ASCII bytes.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto address = Unescape(host.substr(0, zone), Encoding::kHost);
      if (!address) return std::unexpected(address.error());
      auto zone_id = Unescape(host.substr(zone, close - zone), Encoding::kZone);
      if (!zone_id) return std::unexpected(zone_id.error());
      auto tail = Unescape(host.substr(close), Encoding::kHost);
      if (!tail) return std::unexpected(tail.error());
      return *address + *zone_id + *tail;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Failf("invalid port {} after host", Quote(colon_port));
    }
  }
  return Unescape(host, Encoding::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (const char ch : s) {
    if (IsAlnum(static_cast<unsigned char>(ch))) continue;
    switch (ch) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<> ParseAuthority(std::string_view authority, URL& url) {
  // The last "@" ends the userinfo: passwords written unescaped with an "@" still work.
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  url.Host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  Userinfo user;
  const size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Encoding::kUserPassword);
  if (!name) return std::unexpected(name.error());
  user.Username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword);
    if (!password) return std::unexpected(password.error());
    user.Password = std::move(*password);
    user.HasPassword = true;
  }
  url.User = std::move(user);
  return {};
}

// Everything but the fragment. `for_request` selects the stricter rules of a request target.
Result<URL> ParseWithoutFragment(std::string_view text, bool for_request) {
  if (ContainsControl(text)) return Fail("net/url: invalid control character in URL");
  if (text.empty() && for_request) return Fail("empty url");
  URL url;
  if (text == "*") {
    url.Path = std::string(text);  // the asterisk-form request target
    return url;
  }
  auto split = SplitScheme(text);
  if (!split) return std::unexpected(split.error());
  for (const char c : split->scheme) {
    url.Scheme.push_back(('A' <= c && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string_view rest = split->rest;

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (for_request) return Fail("invalid URI for request");
    if (!url.Scheme.empty()) {
      // A rootless part after a scheme is opaque ("mailto:ops@example.com").
      url.Opaque = std::string(rest);
      return url;
    }
    // "cache_object:foo/bar" is no scheme (the "_"), and a relative path whose first segment
    // holds ":" would be read as one when written back, so it is refused.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.Scheme.empty() || (!for_request && !rest.starts_with("///"))) &&
      rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto ok = ParseAuthority(authority, url); !ok) return std::unexpected(ok.error());
  } else if (!url.Scheme.empty() && rest.starts_with('/')) {
    url.OmitHost = true;
  }

  if (auto ok = url.SetPath(rest); !ok) return std::unexpected(ok.error());
  return url;
}

std::unexpected<Error> ParseError(std::string_view text, const Error& error) {
  return Failf("parse {}: {}", Quote(text), error.message);
}

// path.Join of Go: the non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinElements(const std::vector<std::string_view>& elements) {
  std::string joined;
  bool any = false;
  for (const std::string_view element : elements) {
    if (element.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(element);
    any = true;
  }
  return any ? CleanPath(joined) : std::string();
}

}  // namespace

std::string Userinfo::String() const {
  std::string out = Escape(Username, Encoding::kUserPassword);
  if (HasPassword) {
    out.push_back(':');
    out += Escape(Password, Encoding::kUserPassword);
  }
  return out;
}

namespace {

std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string URL::Hostname() const {
  return std::string(SplitHostPort(Host).first);
}

std::string URL::Port() const {
  return std::string(SplitHostPort(Host).second);
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncoded(RawPath, Encoding::kPath)) {
    auto decoded = Unescape(RawPath, Encoding::kPath);
    if (decoded && *decoded == Path) return RawPath;
  }
  if (Path == "*") return "*";  // the asterisk-form request target stays as it is
  return Escape(Path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Encoding::kFragment)) {
    auto decoded = Unescape(RawFragment, Encoding::kFragment);
    if (decoded && *decoded == Fragment) return RawFragment;
  }
  return Escape(Fragment, Encoding::kFragment);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out.push_back(':');
  }
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) out += "//";
        if (User) {
          out += User->String();
          out.push_back('@');
        }
        if (!Host.empty()) out += Escape(Host, Encoding::kHost);
      }
    }
    const std::string path = EscapedPath();
    if (!path.empty() && path[0] != '/' && !Host.empty()) out.push_back('/');
    if (out.empty()) {
      // A relative path whose first segment holds ":" would read back as a scheme.
      const std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out.push_back('?');
    out += RawQuery;
  }
  if (!Fragment.empty()) {
    out.push_back('#');
    out += EscapedFragment();
  }
  return out;
}

Result<> URL::SetPath(std::string_view escaped_path) {
  auto decoded = Unescape(escaped_path, Encoding::kPath);
  if (!decoded) return std::unexpected(decoded.error());
  Path = std::move(*decoded);
  // Keep the written form only when escaping the decoded path would not give it back.
  if (Escape(Path, Encoding::kPath) == escaped_path) {
    RawPath.clear();
  } else {
    RawPath = std::string(escaped_path);
  }
  return {};
}

Result<URL> URL::JoinPath(const std::vector<std::string_view>& elements) const {
  const std::string base = EscapedPath();
  std::vector<std::string_view> all;
  all.reserve(elements.size() + 1);
  std::string rooted_base;
  std::string joined;
  if (!base.starts_with('/')) {
    // Join under a temporary root so that ".." cannot climb above a relative start.
    rooted_base = "/" + base;
    all.push_back(rooted_base);
    all.insert(all.end(), elements.begin(), elements.end());
    joined = JoinElements(all).substr(1);
  } else {
    all.push_back(base);
    all.insert(all.end(), elements.begin(), elements.end());
    joined = JoinElements(all);
  }
  if (all.back().ends_with('/') && !joined.ends_with('/')) joined.push_back('/');
  URL out = *this;
  if (auto ok = out.SetPath(joined); !ok) return std::unexpected(ok.error());
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  const size_t hash = text.find('#');
  const std::string_view before = text.substr(0, hash);
  auto url = ParseWithoutFragment(before, false);
  if (!url) return ParseError(before, url.error());
  if (hash == std::string_view::npos || hash + 1 == text.size()) return url;
  const std::string_view fragment = text.substr(hash + 1);
  auto decoded = Unescape(fragment, Encoding::kFragment);
  if (!decoded) return ParseError(text, decoded.error());
  url->Fragment = std::move(*decoded);
  if (Escape(url->Fragment, Encoding::kFragment) != fragment) {
    url->RawFragment = std::string(fragment);
  }
  return url;
}

Result<URL> ParseRequestURL(std::string_view text) {
  auto url = ParseWithoutFragment(text, true);
  if (!url) return ParseError(text, url.error());
  return url;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

}  // namespace ostrel::platform

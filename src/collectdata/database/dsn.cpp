/*
 * Turns a DSN text into a DSN struct and masks passwords in text meant for display. ParseDSN wraps
 * the internal Parse, which cuts the text from the outside in: the last slash, then the
 * credentials, the protocol with its address, and the parameters one at a time. Parameters pass
 * through QueryUnescape and then ApplyParameter, which overwrites the defaults in the struct. The
 * first problem ends the parse, and ParseDSN puts the redacted input in front of its message. Host
 * and Port later take apart the address string that Parse has normalised.
 */
#include "collectdata/database/dsn.h"

#include <mysql.h>

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "platform/duration.h"

namespace ostrel::collectdata::database {
namespace {

constexpr std::string_view kMask = "***";
constexpr unsigned kDefaultPort = 3306;

// Both letter cases are accepted: 'b' and 'B' give 11. Any other character gives nullopt, which
// QueryUnescape turns into a failure.
std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// A parameter value as written in a query string: "%XX" escapes, "+" for a space.
std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // Both digits must lie inside the text before they are read: "%2" has i = 0 and size 2, so 2
      // >= 2 refuses it, while "%2F" has size 3 and passes.
      if (i + 2 >= text.size()) return std::nullopt;
      auto hi = HexDigit(text[i + 1]);
      auto lo = HexDigit(text[i + 2]);
      if (!hi || !lo) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the character "/". The two digits are then skipped, and the
      // loop's own increment steps past the third character.
      out += static_cast<char>(*hi * 16 + *lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A time-out parameter: a positive duration, in whole seconds rounded up (the client's unit).
Result<std::chrono::seconds> Seconds(std::string_view name, const std::string& value) {
  auto d = platform::ParseDuration(value);
  if (!d || d->count() <= 0) {
    return Failf("invalid value \"{}\" for parameter {} (a positive duration such as 5s)", value,
                 name);
  }
  // Rounding up keeps a short wait positive: 250ms becomes 1s, where truncation would give 0.
  return std::chrono::ceil<std::chrono::seconds>(*d);
}

// Whether "host:port", "[v6]:port" carries a port.
bool HasPort(std::string_view address) {
  if (address.starts_with('[')) {
    // The colons inside the brackets belong to the IPv6 host, so only one directly after the "]"
    // introduces a port: "[::1]:3310" has one, "[::1]" has none.
    const size_t close = address.find(']');
    return close != std::string_view::npos && close + 1 < address.size() &&
           address[close + 1] == ':';
  }
  const size_t colon = address.find(':');
  // Several colons without brackets: a bare IPv6 address, which has no room for a port.
  return colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos;
}

// Checks one decoded parameter and stores it in its field of dsn. Names are matched exactly, case
// included, and an unknown name is an error, so a misspelt option is not silently dropped.
Result<> ApplyParameter(DSN& dsn, std::string_view name, const std::string& value) {
  if (name == "timeout") {
    auto s = Seconds(name, value);
    if (!s) return std::unexpected(s.error());
    dsn.timeout = *s;
  } else if (name == "readTimeout") {
    auto s = Seconds(name, value);
    if (!s) return std::unexpected(s.error());
    dsn.readTimeout = *s;
  } else if (name == "writeTimeout") {
    auto s = Seconds(name, value);
    if (!s) return std::unexpected(s.error());
    dsn.writeTimeout = *s;
  } else if (name == "tls") {
    if (value == "true") {
      dsn.tls = TLSMode::kVerify;
    } else if (value == "false") {
      dsn.tls = TLSMode::kOff;
    } else if (value == "skip-verify") {
      dsn.tls = TLSMode::kSkipVerify;
    } else if (value == "preferred") {
      dsn.tls = TLSMode::kPreferred;
    } else {
      return Failf("invalid value \"{}\" for parameter tls (true, false, skip-verify or preferred)",
                   value);
    }
  } else if (name == "charset") {
    // A list tried in order: the first character set the client knows wins.
    size_t start = 0;
    while (true) {
      const size_t comma = value.find(',', start);
      // For the last item comma is npos; the count npos - start is still huge, and substr stops at
      // the end of the text.
      const std::string one = value.substr(start, comma - start);
      if (!one.empty() && mariadb_get_charset_by_name(one.c_str()) != nullptr) {
        dsn.charset = one;
        return {};
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return Failf("invalid value \"{}\" for parameter charset (no character set the client knows)",
                 value);
  } else if (name == "parseTime" || name == "loc") {
    // How other clients decode DATE and DATETIME columns; no statement here reads one, so
    // DSNs written for those clients are taken as they are.
  } else {
    return Failf("unknown parameter \"{}\"", name);
  }
  return {};
}

Result<DSN> Parse(std::string_view text) {
  DSN dsn;
  // Searching from the end lets passwords and socket paths contain slashes. It also means a "/" in
  // a parameter value has to be written "%2F", or it would be taken for the separator.
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return Fail("missing the slash separating the database name");
  }
  std::string_view head = text.substr(0, slash);
  std::string_view tail = text.substr(slash + 1);

  if (const size_t at = head.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = head.substr(0, at);
    const size_t colon = credentials.find(':');
    // Without a colon the count is npos, so the whole of the credentials becomes the user and the
    // password stays empty.
    dsn.user = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos) dsn.password = std::string(credentials.substr(colon + 1));
    head = head.substr(at + 1);
  }

  std::string_view protocol = head;
  std::string_view address;
  bool hasAddress = false;
  // The credentials are already cut off here, so a "(" in the password cannot be mistaken for the
  // start of the address.
  if (const size_t open = head.find('('); open != std::string_view::npos) {
    if (!head.ends_with(')')) {
      return Fail("network address not terminated (missing closing parenthesis)");
    }
    protocol = head.substr(0, open);
    // Drops both parentheses: "tcp(h:1)" has size 8 and open = 3, so 8 - 3 - 2 = 3 characters
    // remain, "h:1".
    address = head.substr(open + 1, head.size() - open - 2);
    hasAddress = true;
  }
  dsn.protocol = protocol.empty() ? "tcp" : std::string(protocol);
  if (dsn.protocol == "tcp") {
    if (!hasAddress || address.empty()) {
      dsn.address = fmt::format("127.0.0.1:{}", kDefaultPort);
    } else if (HasPort(address)) {
      dsn.address = std::string(address);
      const std::string_view port = address.substr(address.rfind(':') + 1);
      unsigned value = 0;
      auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      // The whole port text must be a number from 1 to 65535. Comparing ptr with the end refuses
      // trailing characters such as "33x", and an empty port fails in from_chars.
      if (ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535) {
        return Failf("invalid port \"{}\" in address \"{}\"", port, address);
      }
    } else if (address.find(':') != std::string_view::npos && !address.starts_with('[')) {
      // A bare IPv6 address gets brackets, so that Host and Port can tell its own colons from the
      // one before the port: "::1" becomes "[::1]:3306".
      dsn.address = fmt::format("[{}]:{}", address, kDefaultPort);
    } else {
      dsn.address = fmt::format("{}:{}", address, kDefaultPort);
    }
  } else if (dsn.protocol == "unix") {
    dsn.address = hasAddress && !address.empty() ? std::string(address) : "/tmp/mysql.sock";
  } else {
    // Named through the mask: "user:password/db", an "@" forgotten, reads as a protocol.
    return Failf("unknown protocol \"{}\" (tcp or unix)", RedactDSN(protocol));
  }

  const size_t question = tail.find('?');
  dsn.dbname = std::string(tail.substr(0, question));
  if (question == std::string_view::npos) return dsn;
  std::string_view params = tail.substr(question + 1);
  while (!params.empty()) {
    const size_t amp = params.find('&');
    const std::string_view param = params.substr(0, amp);
    // Moves on before the piece is examined, so the continue for an empty piece cannot loop
    // forever.
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    if (param.empty()) continue;
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) return Failf("parameter \"{}\" is not name=value", param);
    const std::string_view name = param.substr(0, eq);
    // Only the value is decoded, and before the name is looked up: a bad escape fails even in a
    // parameter that is otherwise ignored, such as loc.
    const auto value = QueryUnescape(param.substr(eq + 1));
    if (!value) return Failf("parameter {}: bad escape in \"{}\"", name, param.substr(eq + 1));
    // Parameters apply from left to right, so a repeated name keeps its last value.
    if (auto done = ApplyParameter(dsn, name, *value); !done) return std::unexpected(done.error());
  }
  return dsn;
}

}  // namespace

std::string DSN::Host() const {
  // In "[fe80::1]:3310" the "]" is at index 8, so 7 characters from index 1 give "fe80::1".
  if (address.starts_with('[')) return address.substr(1, address.find(']') - 1);
  return address.substr(0, address.rfind(':'));
}

// Reads the digits after the last colon, which is right for bracketed IPv6 hosts too. Parse has
// already checked a port that was given; the default answers for an address that holds no readable
// port.
unsigned DSN::Port() const {
  const size_t colon = address.rfind(':');
  unsigned port = 0;
  if (colon == std::string::npos) return kDefaultPort;
  const char* begin = address.data() + colon + 1;
  const char* end = address.data() + address.size();
  auto [ptr, ec] = std::from_chars(begin, end, port);
  if (ec != std::errc() || ptr != end) return kDefaultPort;
  return port;
}

Result<DSN> ParseDSN(std::string_view text) {
  auto dsn = Parse(text);
  // The input is masked before it enters the message, since callers may log the error as it
  // stands.
  if (!dsn) return Failf("invalid DSN \"{}\": {}", RedactDSN(text), dsn.error().message);
  return dsn;
}

std::string RedactDSN(std::string_view text) {
  if (const size_t at = text.rfind('@'); at != std::string_view::npos) {
    // The search stops at the last "@", so a colon in the address, as in "u@tcp(h:3306)/db", does
    // not count as the start of a password.
    const size_t colon = text.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(text);
    return fmt::format("{}{}{}", text.substr(0, colon + 1), kMask, text.substr(at));
  }
  const size_t end = text.find_first_of("(/?");
  const size_t colon = text.substr(0, end).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  const std::string_view rest = end == std::string_view::npos ? "" : text.substr(end);
  return fmt::format("{}{}{}", text.substr(0, colon + 1), kMask, rest);
}

}  // namespace ostrel::collectdata::database

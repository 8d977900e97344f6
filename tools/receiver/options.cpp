/*
 * Turns the receiver's command line into an Options value and holds its help text. ParseOptions
 * walks the arguments once from left to right and lets each option overwrite its field, so a
 * repeated option keeps its last value. Numbers go through ParseInt and the listen address through
 * ParseListen. The first error ends the parse and is returned instead of the options.
 */
#include "options.h"

#include <charconv>
#include <string_view>

#include <fmt/format.h>

namespace ostrel::receiver {
namespace {

// Both bounds are inclusive, and the text must be the number and nothing else.
Result<int> ParseInt(std::string_view option, std::string_view text, int min, int max) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Each test catches something different: "80a" parses as 80 but stops before the "a", so the end
  // pointer gives it away. "99999999999" overflows and leaves value at 0, which --refuse-for would
  // accept if ec were not tested.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min ||
      value > max) {
    return Failf("{}: want an integer from {} to {}, got \"{}\"", option, min, max, text);
  }
  return value;
}

Result<> ParseListen(std::string_view text, Options& options) {
  // The last colon is the port's: "[::1]:8480" splits into "[::1]" and "8480".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Failf("--listen: want HOST:PORT, got \"{}\"", text);
  std::string_view host = text.substr(0, colon);
  // An IPv6 literal is written in brackets so that its colons are not taken for the port's.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // The host is stored bare; Receiver::Address puts the brackets back when it contains a colon.
    host = host.substr(1, host.size() - 2);
  }
  // Tested after the brackets are gone, so "[]:80" is refused as well as ":80".
  if (host.empty()) return Failf("--listen: want HOST:PORT, got \"{}\"", text);
  Result<int> port = ParseInt("--listen", text.substr(colon + 1), 0, 65535);
  if (!port) return std::unexpected(port.error());
  // Written only once both halves are valid, so a bad port leaves the options untouched.
  options.host = std::string(host);
  options.port = *port;
  return {};
}

}  // namespace

// In a raw string the backslashes print as typed. The defaults, routes and statuses are repeated
// here by hand and must change along with Options and Receiver.
std::string Usage() {
  return R"(Usage: ostrel-receiver [options]

A local stand-in for the platform's ingestion service and for a gateway agent. It takes the
batches an agent posts and writes every event as one line:
  <type> TAB <contentType> TAB <content>
with backslash, line feed, carriage return and tab in each field written \\ \n \r \t.

Routes:
  POST <any path ending in /observability>   platform batch (X-Api-Key checked by --token)
  POST /morva                                gateway batch (Authentication checked by
                                             --gateway-token)
  GET  <any path ending in /ping>            ping; /ping without an X-Api-Key header is checked
                                             as a gateway ping, every other one as a platform ping
A batch that does not decode is answered 400. Batches are answered 201, pings 200, unless
--status says otherwise; events are written only for answers below 400.

Options:
  --listen HOST:PORT     address to listen on (default 127.0.0.1:8480); port 0 picks a free
                         one. The first line on standard output is always
                         "listening on HOST:PORT".
  --token T              X-Api-Key expected on platform paths; others get 403 with the header
                         x-amzn-errortype: UnauthorizedException
  --gateway-token T      token expected as "Authentication: Bearer T" on /morva and /ping;
                         others get 403
  --tls-cert FILE        PEM certificate; with --tls-key, serve HTTPS
  --tls-key FILE         PEM private key
  --status N             answer every batch and ping with status N
  --refuse-for N         answer the first N batch posts with 503, then accept
  --outage-file FILE     answer batch posts with 503 while FILE exists (a platform outage
                         that a test starts and ends)
  --output FILE          append event lines to FILE instead of standard output
  --requests FILE        append one JSON line per request to FILE: method, target, selected
                         headers, body size and the status answered
  --help                 print this text

SIGTERM or SIGINT stops the receiver; it exits with status 0.
)";
}

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string inline_value;
    bool has_inline = false;
    // Both "--option value" and "--option=value".
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      // Splits at the first "=", so "--token=a=b" gives "a=b". The flag keeps "--output=", an
      // empty value, apart from no value at all.
      inline_value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
      has_inline = true;
    }
    // Taking the next argument advances the loop's own index, so the loop does not read it again
    // as an option. Call this at most once per option.
    auto value = [&]() -> Result<std::string> {
      if (has_inline) return inline_value;
      if (i + 1 >= args.size()) return Failf("{}: missing value", arg);
      return args[++i];
    };
    auto take = [&](std::string& into) -> Result<> {
      Result<std::string> v = value();
      if (!v) return std::unexpected(v.error());
      into = std::move(*v);
      return {};
    };
    // Starts as success, which is how --help, having no value, passes the check below the chain.
    Result<> done;
    std::string text;
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--listen") {
      if (done = take(text); done) done = ParseListen(text, options);
    } else if (arg == "--outage-file") {
      done = take(options.outageFile);
    } else if (arg == "--token") {
      done = take(options.token);
    } else if (arg == "--gateway-token") {
      done = take(options.gatewayToken);
    } else if (arg == "--tls-cert") {
      done = take(options.tlsCert);
    } else if (arg == "--tls-key") {
      done = take(options.tlsKey);
    } else if (arg == "--output") {
      done = take(options.output);
    } else if (arg == "--requests") {
      done = take(options.requests);
    } else if (arg == "--status") {
      if (done = take(text); done) {
        Result<int> n = ParseInt(arg, text, 100, 599);
        if (n)
          options.status = *n;
        else
          done = std::unexpected(n.error());
      }
    } else if (arg == "--refuse-for") {
      if (done = take(text); done) {
        // Zero refuses nothing. With 2, Batch counts posts from 0, so posts 0 and 1 get 503.
        Result<int> n = ParseInt(arg, text, 0, 1'000'000'000);
        if (n)
          options.refuseFor = *n;
        else
          done = std::unexpected(n.error());
      }
    } else {
      // Quotes the whole argument, since arg has already lost any "=value" part.
      return Failf("unknown option \"{}\"", args[i]);
    }
    if (!done) return std::unexpected(done.error());
  }
  // True when exactly one is set. It waits for the loop to end so that the two may come in either
  // order; Receiver::Create looks only at the certificate to choose HTTPS.
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    return Fail("--tls-cert and --tls-key go together");
  }
  return options;
}

}  // namespace ostrel::receiver

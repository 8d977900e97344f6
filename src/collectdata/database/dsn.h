// The data source name of a MySQL server and database, in the form operators already write
// for their MySQL clients:
//
//   [user[:password]@][protocol[(address)]]/dbname[?name=value&name=value...]
//
// and the client options it asks for. Parsing never contacts the server.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ostrel::collectdata::database {

// What the "tls" parameter asks for.
enum class TLSMode {
  kOff,         // "false": plain connection
  kVerify,      // "true": TLS required, the certificate checked against the system's authorities
                // and made out to the host
  kSkipVerify,  // "skip-verify": TLS required, any certificate
  kPreferred,   // "preferred": TLS when the server offers it, any certificate; plain otherwise
};

// The waits a server can impose when no parameter says otherwise: connecting (the TCP connect
// and the server's greeting), then each read and each write of a statement or a ping.
inline constexpr std::chrono::seconds kDefaultTimeout{5};
inline constexpr std::chrono::seconds kDefaultReadTimeout{10};
inline constexpr std::chrono::seconds kDefaultWriteTimeout{10};
inline constexpr std::string_view kDefaultCharset = "utf8mb4";

struct DSN {
  std::string user;
  std::string password;
  std::string protocol;  // "tcp" or "unix"
  std::string address;   // "host:port" (IPv6 hosts in brackets) or the socket's path
  std::string dbname;    // may be empty: no schema selected

  // The parameters after "?", as the client applies them. The client counts in whole seconds:
  // a fraction is rounded up.
  std::chrono::seconds timeout = kDefaultTimeout;            // "timeout"
  std::chrono::seconds readTimeout = kDefaultReadTimeout;    // "readTimeout"
  std::chrono::seconds writeTimeout = kDefaultWriteTimeout;  // "writeTimeout"
  TLSMode tls = TLSMode::kOff;                               // "tls"
  std::string charset = std::string(kDefaultCharset);        // "charset": the first one known

  // For "tcp": the host without brackets, and the port.
  std::string Host() const;
  unsigned Port() const;
};

// Reads a DSN:
// - the last "/" separates the database name (and the parameters after "?");
// - the last "@" before it ends the credentials, whose first ":" separates user and password,
//   so a password may hold ":", "@" and "/";
// - between the "@" and the "/" stand the protocol, "tcp" when empty, and its address in
//   parentheses: "127.0.0.1:3306" by default for "tcp", "/tmp/mysql.sock" for "unix"; a "tcp"
//   address without a port gets 3306.
// Errors, each beginning `invalid DSN "<the DSN, password masked>": `:
//   "missing the slash separating the database name"
//   "network address not terminated (missing closing parenthesis)"
//   `unknown protocol "<protocol>" (tcp or unix)`
//   `parameter "<text>" is not name=value`, `parameter <name>: bad escape in "<value>"`
//   `unknown parameter "<name>"`
//   `invalid value "<value>" for parameter <name>` with what the parameter takes.
Result<DSN> ParseDSN(std::string_view text);

// The DSN with its password replaced by "***" ("user:***@tcp(db:3306)/app"), for log lines and
// error texts. Works on any text, even one ParseDSN refuses: whatever stands between the first
// ":" and the last "@" is masked, and without an "@", whatever follows a ":" before the first
// "(", "/" or "?" (a credential whose "@" was forgotten).
std::string RedactDSN(std::string_view text);

}  // namespace ostrel::collectdata::database

// Command line of the local ingestion receiver.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace ostrel::receiver {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8480;              // 0: any free port, printed on the first line of stdout
  std::string token;            // X-Api-Key expected on the platform paths; empty: any
  std::string gatewayToken;     // bearer token expected on /morva and /ping; empty: any
  std::string tlsCert, tlsKey;  // both set: HTTPS
  std::optional<int> status;    // forced reply status of every batch and ping
  int refuseFor = 0;            // first batch posts answered 503
  std::string outageFile;       // while it exists, batch posts are answered 503
  std::string output;           // events; empty: standard output
  std::string requests;         // one JSON line per request; empty: none
  bool help = false;
};

// The usage text printed by --help.
std::string Usage();

// Parses argv[1..]; errors name the offending option.
Result<Options> ParseOptions(const std::vector<std::string>& args);

}  // namespace ostrel::receiver

// The `ping` command: one request to the platform (token mode) or to a gateway agent, and one
// plain sentence about how it went. Every network or HTTP outcome is a verdict, not a failure:
// the command fails only when the configuration it was told to read cannot be loaded.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/load.h"
#include "configurator/configurator.h"
#include "platform/http_client.h"
#include "utils/helpers.h"

namespace ostrel::cmd {

namespace {

constexpr std::string_view kPlatformName = "Ostrel Cloud Platform";
constexpr std::string_view kGatewayName = "Ostrel Agent gateway";

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A configuration made from the command line alone: what a fresh agent would use, with the
// credentials under test.
configurator::Configurator FreshConfiguration() {
  configurator::Configurator config;
  config.Logger.Format = configurator::kDefaultLogFormat;
  configurator::DefaultOutput(config.Output);
  return config;
}

bool Readable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

}  // namespace

Result<> PingAction(platform::cli::Command& c) {
  std::FILE* out = c.Out();
  const std::string& token = c.GetString("token");
  const std::string& gateway = c.GetString("gateway");
  if (!token.empty() && !gateway.empty()) {
    fmt::print(out,
               "You can test the direct connection or through gateway\n"
               "Choose one of access (token or gateway)\n");
    return {};
  }

  configurator::Configurator config;
  if (!token.empty()) {
    config = FreshConfiguration();
    config.Output.Token = token;
    if (!c.GetString("proxy").empty()) config.Output.ProxyURL = c.GetString("proxy");
    if (c.GetBool("proxy-insecure")) config.Output.ProxySSLInsecure = true;
  } else if (!gateway.empty()) {
    config = FreshConfiguration();
    config.Output.Gateway.URL = gateway;
    if (!c.GetString("auth").empty()) config.Output.Gateway.AuthToken = c.GetString("auth");
    if (!c.GetString("certca").empty()) config.Output.Gateway.CertCA = c.GetString("certca");
  } else {
    const std::string& file = c.GetString("config");
    if (!utils::FileExists(file)) {
      fmt::print(out, "The configuration does not exists\n");
      return {};
    }
    auto loaded = loadConfiguration(file, c.GetStringList("config-dir"), nullptr);
    if (!loaded) return std::unexpected(loaded.error());
    config = std::move(*loaded);
  }

  const configurator::OutputConfig& output = config.Output;
  platform::HTTPConfig http;
  platform::HTTPRequest request;
  request.headers.push_back({"Content-Type", "application/json"});
  std::string_view target;
  if (!output.Token.empty()) {
    http.SSLInsecure = output.ProxySSLInsecure;
    http.ProxyURL = output.ProxyURL;
    request.url = ReplaceAll(output.DataEndpoint, "observability", "ping");
    request.headers.push_back({"x-api-key", output.Token});
    target = kPlatformName;
  } else {
    if (!output.Gateway.CertCA.empty() && !Readable(output.Gateway.CertCA)) {
      fmt::print(out, "The CA cert does not exists or is not readable\n");
      return {};
    }
    http.CertCA = output.Gateway.CertCA;
    request.url = fmt::format("{}/ping", output.Gateway.URL);
    if (!output.Gateway.AuthToken.empty()) {
      request.headers.push_back({"Authentication", "Bearer " + output.Gateway.AuthToken});
    }
    target = kGatewayName;
  }

  // Only the status counts.
  request.max_response_bytes = platform::kReplyMaxResponseBytes;
  auto response = platform::CreateHTTPClient(http)->Do(Context{}, request);
  if (!response) {
    // An expired certificate or one made out to another name is a different problem, reported
    // as unreachable.
    if (response.error().kind == ErrorKind::kUnknownAuthority) {
      fmt::print(out, "Certificate signed by unknow authority for {}\n", target);
    } else {
      fmt::print(out, "Unable to reach the {}, check your network configuration\n", target);
    }
  } else if (response->status == 200) {
    fmt::print(out, "{} reached successfully and authentication was successful\n", target);
  } else if (response->status == 403) {
    fmt::print(out, "{} reached successfully but your token is not recognized\n", target);
  } else {
    fmt::print(out, "Unable to reach the {}\n", target);
  }
  return {};
}

}  // namespace ostrel::cmd

// The ping command through the executable, against the local receiver standing in for the
// platform and for a gateway agent: one exact sentence per outcome, always exit status 0, and the
// exact request the receiver saw.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "background.h"
#include "support/receiver.h"
#include "support/testsupport.h"

namespace ostrel {
namespace {

using testing::RunningReceiver;
using testing::TempDir;
using testing::WriteFile;

// These sentences are compared byte for byte with the program's standard output, spelling and
// final newline included, so a change of wording has to be made on both sides together.
constexpr char kGatewayOK[] =
    "Ostrel Agent gateway reached successfully and authentication was successful\n";
constexpr char kGatewayForbidden[] =
    "Ostrel Agent gateway reached successfully but your token is not recognized\n";
// An HTTP reply that is neither success nor 403, such as 502. The sentence for no usable
// connection starts with the same words and goes on with advice about the network, so only a full
// comparison tells the two apart.
constexpr char kGatewayOtherStatus[] = "Unable to reach the Ostrel Agent gateway\n";
constexpr char kGatewayUnreachable[] =
    "Unable to reach the Ostrel Agent gateway, check your network configuration\n";
constexpr char kGatewayUntrusted[] =
    "Certificate signed by unknow authority for Ostrel Agent gateway\n";
constexpr char kPlatformOK[] =
    "Ostrel Cloud Platform reached successfully and authentication was successful\n";
constexpr char kPlatformForbidden[] =
    "Ostrel Cloud Platform reached successfully but your token is not recognized\n";
// Expected both for a server error and for a 404 from a path the receiver does not know.
constexpr char kPlatformOtherStatus[] = "Unable to reach the Ostrel Cloud Platform\n";
constexpr char kPlatformUntrusted[] =
    "Certificate signed by unknow authority for Ostrel Cloud Platform\n";

// A port on which nothing listens: a receiver's, after it stopped.
int ClosedPort() {
  // The receiver picks the port and thereby shows that it could be bound; stopping it before the
  // return is what leaves the number without a listener.
  RunningReceiver receiver({});
  const int port = receiver.port();
  receiver.Stop();
  return port;
}

// Holds for verdicts only, good or bad: they go to standard output with status 0 and leave
// standard error empty. A configuration that fails validation ends with status 1 and needs its own
// checks. The checks are EXPECTs, so one run reports all three differences, and the caller's
// SCOPED_TRACE names the case.
void ExpectPing(const std::vector<std::string>& args, const std::string& out) {
  testing::ProcessResult r = testing::RunAgent(args);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The two options exclude each other on the command line, whereas a configuration file may hold
// both, as the last test here shows. An attempt to connect would show up as one of the outcome
// sentences, which the exact comparison does not allow.
TEST(PingTest, TokenAndGatewayTogetherAreRefusedWithoutARequest) {
  ExpectPing({"ping", "--token", "t", "--gateway", "http://127.0.0.1:1"},
             "You can test the direct connection or through gateway\n"
             "Choose one of access (token or gateway)\n");
}

// A missing file is reported like any other outcome, on standard output with status 0, unlike a
// file that exists but fails validation.
TEST(PingTest, MissingConfigurationFileIsAVerdict) {
  TempDir dir;
  ExpectPing({"ping", "-c", dir / "missing.yml"}, "The configuration does not exists\n");
}

TEST(PingTest, InvalidConfigurationIsAnError) {
  TempDir dir;
  // The file is well-formed YAML but lacks the output section, so there is neither a token nor a
  // gateway to test.
  WriteFile(dir / "agent.yml", "collect:\n  interval: 10s\n  system: true\n");
  testing::ProcessResult r = testing::RunAgent({"ping", "-c", dir / "agent.yml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the last line of the message is pinned; whatever text precedes it is left open.
  EXPECT_THAT(r.err, ::testing::EndsWith(
                         "\nEither a Ostrel Cloud Platform token or a gateway URL must be set\n"));
}

TEST(PingTest, GatewayOutcomes) {
  TempDir dir;
  // Only this receiver keeps a request log, so cases aimed at the failing one or at the closed
  // port leave no trace in the comparison at the end.
  RunningReceiver accepting({"--gateway-token", "gw", "--requests", dir / "requests"});
  RunningReceiver failing({"--status", "502"});
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;
  };
  // The order matters: the expected request log lists the requests in the order of these cases.
  // Three of the six reach the accepting receiver, with the right token, a wrong one and none, and
  // give 200, 403 and 403.
  const std::vector<Case> cases = {
      {"right token", {"--gateway", accepting.URL(""), "--auth", "gw"}, kGatewayOK},
      {"wrong token", {"--gateway", accepting.URL(""), "--auth", "nope"}, kGatewayForbidden},
      {"no token", {"--gateway", accepting.URL("")}, kGatewayForbidden},
      {"other status", {"--gateway", failing.URL("")}, kGatewayOtherStatus},
      {"nothing listening", {"--gateway", unreachable}, kGatewayUnreachable},
      {"missing CA file",
       {"--gateway", accepting.URL(""), "--certca", dir / "none.pem"},
       "The CA cert does not exists or is not readable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The subcommand comes first, then the options of the case.
    std::vector<std::string> args = {"ping"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ExpectPing(args, c.out);
  }
  // The bearer token travels in "Authentication", and only when one was given; a missing CA
  // file stops before any request.
  EXPECT_EQ(testing::ReadFile(dir / "requests"),
            R"({"method":"GET","target":"/ping","headers":{"Content-Type":"application/json",)"
            R"("Authentication":"Bearer gw"},"bodySize":0,"status":200})"
            "\n"
            R"({"method":"GET","target":"/ping","headers":{"Content-Type":"application/json",)"
            R"("Authentication":"Bearer nope"},"bodySize":0,"status":403})"
            "\n"
            R"({"method":"GET","target":"/ping","headers":{"Content-Type":"application/json"},)"
            R"("bodySize":0,"status":403})"
            "\n");
}

TEST(PingTest, GatewayOverHTTPSIsVerifiedAgainstTheGivenCA) {
  TempDir dir;
  // Each call leaves NAME.pem and NAME-key.pem in the directory. The receiver presents the first
  // certificate, which also serves as its own CA file; the second has no relation to it and stands
  // for a CA that did not sign the server.
  testing::MakeCertificate(dir, "server");
  testing::MakeCertificate(dir, "other");
  RunningReceiver receiver({"--tls-cert", dir / "server.pem", "--tls-key", dir / "server-key.pem"});
  const std::string url = receiver.URL("", "https");
  ExpectPing({"ping", "--gateway", url, "--certca", dir / "server.pem"}, kGatewayOK);
  ExpectPing({"ping", "--gateway", url, "--certca", dir / "other.pem"}, kGatewayUntrusted);
  // Without a CA file the system's roots apply, and they do not know this certificate either.
  ExpectPing({"ping", "--gateway", url}, kGatewayUntrusted);
  // A trusted certificate made out to another name is no question of authority.
  std::string by_name = url;
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  ExpectPing({"ping", "--gateway", by_name, "--certca", dir / "server.pem"}, kGatewayUnreachable);
}

// Token mode reads its endpoint from a configuration file: the command-line token always goes to
// the stock endpoint.
std::string TokenConfig(const std::string& endpoint, const std::string& extra = "") {
  // The extra text lands inside the output section, after the endpoint and before collect. It
  // therefore has to be whole lines, indented by two spaces and ended by a newline, like the
  // proxy_ssl_insecure line used further down.
  return "output:\n  token: tok\n  send_interval: 10s\n  data_endpoint: " + endpoint + "\n" +
         extra + "collect:\n  interval: 10s\n  system: true\n";
}

// The ping address is derived from the data endpoint by putting ping where observability stands:
// /v1/observability gives /v1/ping and /api/observability gives /api/ping. The request log at the
// end confirms both, along with the x-api-key header, where the gateway tests see Authentication.
TEST(PingTest, PlatformOutcomes) {
  TempDir dir;
  RunningReceiver receiver({"--token", "tok", "--requests", dir / "requests"});
  RunningReceiver failing({"--status", "500"});
  struct Case {
    std::string name;
    std::string config;
    std::string out;
  };
  // The wrong-token case spells out its configuration because TokenConfig has the accepted token
  // built in. Its different path prefix also shows that whatever precedes the last word is kept.
  const std::vector<Case> cases = {
      {"right token", TokenConfig(receiver.URL("/v1/observability")), kPlatformOK},
      {"wrong token",
       "output:\n  token: bad\n  send_interval: 10s\n  data_endpoint: " +
           receiver.URL("/api/observability") + "\ncollect:\n  interval: 10s\n  system: true\n",
       kPlatformForbidden},
      // Without "observability" in it, the data endpoint itself is asked, which is no ping path.
      {"endpoint without the word", TokenConfig(receiver.URL("/v1/data")), kPlatformOtherStatus},
      {"other status", TokenConfig(failing.URL("/v1/observability")), kPlatformOtherStatus},
      {"nothing listening",
       TokenConfig("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/v1/observability"),
       "Unable to reach the Ostrel Cloud Platform, check your network configuration\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so nothing carries over from one to the next.
    WriteFile(dir / "agent.yml", c.config);
    ExpectPing({"ping", "-c", dir / "agent.yml", "--config-dir", dir / "none"}, c.out);
  }
  // Three lines for five cases: the failing receiver keeps no log and the closed port has no
  // receiver. The 404 for /v1/data is what the third case reports as an unreachable platform.
  EXPECT_EQ(testing::ReadFile(dir / "requests"),
            R"({"method":"GET","target":"/v1/ping","headers":{"Content-Type":"application/json",)"
            R"("x-api-key":"tok"},"bodySize":0,"status":200})"
            "\n"
            R"({"method":"GET","target":"/api/ping","headers":{"Content-Type":"application/json",)"
            R"("x-api-key":"bad"},"bodySize":0,"status":403})"
            "\n"
            R"({"method":"GET","target":"/v1/data","headers":{"Content-Type":"application/json",)"
            R"("x-api-key":"tok"},"bodySize":0,"status":404})"
            "\n");
}

TEST(PingTest, PlatformOverHTTPSWithAnUnknownAuthority) {
  TempDir dir;
  testing::MakeCertificate(dir, "server");
  // Started without a token, this receiver accepts any key, so the certificate alone decides the
  // outcome.
  RunningReceiver receiver({"--tls-cert", dir / "server.pem", "--tls-key", dir / "server-key.pem"});
  const std::string endpoint = receiver.URL("/v1/observability", "https");
  WriteFile(dir / "agent.yml", TokenConfig(endpoint));
  ExpectPing({"ping", "-c", dir / "agent.yml", "--config-dir", dir / "none"}, kPlatformUntrusted);
  // Skipping verification is what proxy_ssl_insecure asks for.
  WriteFile(dir / "agent.yml", TokenConfig(endpoint, "  proxy_ssl_insecure: true\n"));
  // Endpoint and certificate are the same as before; only the added setting turns the verdict from
  // untrusted to successful.
  ExpectPing({"ping", "-c", dir / "agent.yml", "--config-dir", dir / "none"}, kPlatformOK);
}

TEST(PingTest, ConfigurationWithTokenAndGatewayTestsTheGateway) {
  TempDir dir;
  // With no token to check, the receiver would answer either kind of ping with 200. The verdict
  // alone could not show which way was taken, so the request log has to.
  RunningReceiver receiver({"--requests", dir / "requests"});
  WriteFile(
      dir / "agent.yml",
      "output:\n  token: tok\n  send_interval: 10s\n  gateway:\n    url: " + receiver.URL("") +
          "\n    auth_token: gw\ncollect:\n  interval: 10s\n  system: true\n");
  // The notice goes to standard output ahead of the verdict, and the status stays 0. The first
  // literal is wrapped in std::string because two C strings cannot be joined with a plus sign.
  ExpectPing({"ping", "-c", dir / "agent.yml", "--config-dir", dir / "none"},
             std::string("[INFO] - Both a Ostrel Cloud Platform token and a gateway URL were "
                         "provided in the configuration. Notice that in this case the gateway "
                         "prevails and the token is ignored.\n") +
                 kGatewayOK);
  // A single request, to /ping with the gateway's bearer token and no x-api-key header: the
  // configured platform token was not sent.
  EXPECT_EQ(testing::ReadFile(dir / "requests"),
            R"({"method":"GET","target":"/ping","headers":{"Content-Type":"application/json",)"
            R"("Authentication":"Bearer gw"},"bodySize":0,"status":200})"
            "\n");
}

}  // namespace
}  // namespace ostrel

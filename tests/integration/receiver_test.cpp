// The local ingestion receiver as tests and the quick start use it: the real executable, real
// requests over loopback, exact replies and exact lines in its files.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/receiver.h"
#include "support/testsupport.h"

namespace ostrel {
namespace {

using testing::ReceiverBinary;
using testing::RunningReceiver;

using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;

// If a header occurs more than once, the last value stays. Reading a missing one with the index
// operator gives an empty string, which the tests use to check that it is absent.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request with curl, without the headers curl adds of its own accord, so that the
// receiver's request log holds only what the test sent.
Reply Request(const std::string& method, const std::string& url,
              const std::vector<std::string>& headers, const std::optional<std::string>& body,
              const std::vector<std::string>& extra = {}) {
  TempDir dir;
  // The -i option puts the reply head in front of the body on standard output, which the parsing
  // below relies on. A header name followed by a bare colon tells curl to leave that header out.
  std::vector<std::string> argv = {"curl", "-sS",         "-i", "-X",     method,
                                   "-H",   "User-Agent:", "-H", "Accept:"};
  for (const auto& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  // No body and an empty body are different things: nullopt adds no data option at all. The body
  // goes through a file with --data-binary, which sends the bytes unchanged.
  if (body) {
    WriteFile(dir / "body", *body);
    argv.push_back("--data-binary");
    argv.push_back("@" + (dir / "body"));
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  testing::ProcessResult r = testing::Run(argv);
  // An exception, because the ASSERT macros cannot be used in a function that returns a value.
  // Replies such as 403 or 503 do not end up here, as curl exits with 0 for them unless told
  // otherwise.
  if (r.status != 0) throw std::runtime_error("curl failed: " + r.err);

  Reply reply;
  // The first empty line ends the head; a later one belongs to the body.
  const size_t end = r.out.find("\r\n\r\n");
  if (end == std::string::npos) throw std::runtime_error("no reply head: " + r.out);
  reply.body = r.out.substr(end + 4);
  std::string head = r.out.substr(0, end);
  size_t line_end = head.find("\r\n");
  // Takes the three characters after the first space: "HTTP/1.1 201 Created" gives 201.
  reply.status = std::stoi(head.substr(head.find(' ') + 1, 3));
  // At the top of each round line_end is at the line break in front of the next header, so adding
  // 2 skips the break. The last header has none after it: next is npos, the substring runs to the
  // end of the head, and the loop stops.
  while (line_end != std::string::npos) {
    size_t next = head.find("\r\n", line_end + 2);
    std::string line =
        head.substr(line_end + 2, next == std::string::npos ? next : next - line_end - 2);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    line_end = next;
  }
  return reply;
}

// In these raw strings the backslash sequences are JSON escapes, two characters each, which the
// parser turns into a line feed, a tab and a backslash. The batch has 245 bytes; one test states
// that size literally, so any edit here has to update it.
constexpr char kBatch[] = R"({"version":"1.0.0","data":[)"
                          R"({"type":"metric","version":"1.0.0","contentType":"warp10/plaintext",)"
                          R"("content":"1700000000000000// cpu{host=a} 1"},)"
                          R"({"type":"log","version":"1.0.0","contentType":"ostrellog/json",)"
                          R"("content":"line one\nline\ttwo \\ end"}]})";

// The lines the receiver writes for kBatch: the log content's line feed, tab and backslash
// escaped so that each event stays on one line.
constexpr char kBatchLines[] =
    "metric\twarp10/plaintext\t1700000000000000// cpu{host=a} 1\n"
    "log\tostrellog/json\tline one\\nline\\ttwo \\\\ end\n";

TEST(ReceiverTest, AnswersEachRequestAsThePlatformOrAGatewayWould) {
  TempDir dir;
  RunningReceiver receiver({"--token", "tok", "--gateway-token", "gw", "--output", dir / "events",
                            "--requests", dir / "requests"});
  // When a body is sent without an explicit type, curl adds this header itself. The expected log
  // entries therefore contain it for such posts and not for the GET cases, which have no body.
  const std::string form = R"("Content-Type":"application/x-www-form-urlencoded")";
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    int status;
    std::string reply;
    // Set only for a refused platform token, whose reply also has no code field; a refused gateway
    // token gets the plain code and message form without this header.
    std::string errortype;  // x-amzn-errortype of the reply
    bool recorded;          // the batch's events are written
    std::string logged;     // the headers in the request log
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"platform batch", "POST", "/v1/observability",
       {"Content-Type: application/vnd.ostrel+json", "X-Api-Key: tok"}, kBatch,
       201, R"({"code":201,"message":"Event will be proccessed."})", "", true,
       R"("Content-Type":"application/vnd.ostrel+json","X-Api-Key":"tok")"},
      {"platform batch with a wrong token", "POST", "/v1/observability",
       {"X-Api-Key: nope"}, kBatch,
       403, R"({"message":"Unauthorized"})", "UnauthorizedException", false,
       form + R"(,"X-Api-Key":"nope")"},
      {"platform batch without a token", "POST", "/v1/observability",
       {}, kBatch,
       403, R"({"message":"Unauthorized"})", "UnauthorizedException", false,
       form},
      {"gateway batch with the bearer token", "POST", "/morva",
       {"Content-Type: application/json", "Authentication: Bearer gw"}, kBatch,
       201, R"({"code":201,"message":"Event will be proccessed."})", "", true,
       R"("Content-Type":"application/json","Authentication":"Bearer gw")"},
      {"gateway batch with the bare token", "POST", "/morva",
       {"Authentication: gw"}, kBatch,
       201, R"({"code":201,"message":"Event will be proccessed."})", "", true,
       form + R"(,"Authentication":"gw")"},
      {"gateway batch with the token in Authorization", "POST", "/morva",
       {"Authorization: Bearer gw"}, kBatch,
       403, R"({"code":403,"message":"Forbidden."})", "", false,
       form + R"(,"Authorization":"Bearer gw")"},
      {"batch that is not JSON", "POST", "/v1/observability",
       {"X-Api-Key: tok"}, "{\"version\"",
       400, R"({"code":400,"message":"Bad request content."})", "", false,
       form + R"(,"X-Api-Key":"tok")"},
      {"GET on a batch path", "GET", "/morva",
       {"Authentication: Bearer gw"}, std::nullopt,
       405, R"({"code":405,"message":"Method not allowed."})", "", false,
       R"("Authentication":"Bearer gw")"},
      {"unknown path", "POST", "/v1/metrics",
       {"X-Api-Key: tok"}, kBatch,
       404, R"({"code":404,"message":"Not found."})", "", false,
       form + R"(,"X-Api-Key":"tok")"},
      {"platform ping", "GET", "/v1/ping",
       {"X-Api-Key: tok"}, std::nullopt,
       200, R"({"code":200,"message":"Ping"})", "", false,
       R"("X-Api-Key":"tok")"},
      {"platform ping with a wrong token", "GET", "/v1/ping",
       {"X-Api-Key: nope"}, std::nullopt,
       403, R"({"message":"Unauthorized"})", "UnauthorizedException", false,
       R"("X-Api-Key":"nope")"},
      {"gateway ping", "GET", "/ping",
       {"Authentication: Bearer gw"}, std::nullopt,
       200, R"({"code":200,"message":"Ping"})", "", false,
       R"("Authentication":"Bearer gw")"},
      {"gateway ping without a token", "GET", "/ping",
       {}, std::nullopt,
       403, R"({"code":403,"message":"Forbidden."})", "", false,
       ""},
  };
  // clang-format on
  std::string want_events;
  // Both expected texts grow with each case and are compared as a whole, so the order of the table
  // is also the order of the files.
  std::string want_requests;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Request(c.method, receiver.URL(c.path), c.headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
    EXPECT_EQ(reply.headers["x-amzn-errortype"], c.errortype);
    // Refused requests add nothing here, so the comparison that follows also proves that a
    // rejected batch left no event behind. Three of the cases are recorded: one platform batch and
    // two gateway ones.
    if (c.recorded) want_events += kBatchLines;
    // Each batch is flushed before its reply.
    EXPECT_EQ(ReadFile(dir / "events"), want_events);
    // Every request gets a line, refused or not, with the size of the body as received: the broken
    // JSON counts 10 bytes with status 400, and a GET counts 0.
    want_requests += R"({"method":")" + c.method + R"(","target":")" + c.path + R"(","headers":{)" +
                     c.logged + R"(},"bodySize":)" + std::to_string(c.body ? c.body->size() : 0) +
                     R"(,"status":)" + std::to_string(c.status) + "}\n";
  }
  const std::string log = ReadFile(dir / "requests");
  // The first line is also written out literally, so a mistake in the way want_requests is put
  // together cannot hide behind itself.
  EXPECT_THAT(log, StartsWith(R"({"method":"POST","target":"/v1/observability","headers":)"
                              R"({"Content-Type":"application/vnd.ostrel+json",)"
                              R"("X-Api-Key":"tok"},"bodySize":245,"status":201})"
                              "\n"));
  EXPECT_EQ(log, want_requests);

  // The exit status is checked here, and standard error only after the process has ended, when it
  // can no longer grow.
  EXPECT_EQ(receiver.Stop(), 0);
  EXPECT_EQ(receiver.err(), "");
}

TEST(ReceiverTest, WithoutTokensEveryRequestIsAccepted) {
  RunningReceiver receiver({});
  EXPECT_EQ(Request("POST", receiver.URL("/v1/observability"), {}, kBatch).status, 201);
  EXPECT_EQ(Request("POST", receiver.URL("/morva"), {}, kBatch).status, 201);
  // The ping path is accepted below a longer prefix too, not just as /v1/ping.
  EXPECT_EQ(Request("GET", receiver.URL("/api/v1/ping"), {}, std::nullopt).status, 200);
  EXPECT_EQ(Request("GET", receiver.URL("/ping"), {}, std::nullopt).status, 200);
  // Events go to standard output after the address line.
  EXPECT_EQ(receiver.Stop(), 0);
  // Two posts give the batch lines twice, and the two pings add nothing to the output.
  EXPECT_EQ(receiver.out(), receiver.firstLine() + "\n" + kBatchLines + kBatchLines);
}

TEST(ReceiverTest, ForcedStatusAnswersBatchesAndPings) {
  struct Case {
    // The same number twice: as text for the option and the expected JSON, as an integer for
    // comparing the reply.
    std::string status;
    int want;
    std::string batchReply;
    bool recorded;
  };
  // The forced status also decides whether events are kept: 500 refuses the batch and writes
  // nothing, while 202 answers with the usual acceptance text and records it.
  const std::vector<Case> cases = {
      {"500", 500, R"({"code":500,"message":"Refused."})", false},
      {"202", 202, R"({"code":202,"message":"Event will be proccessed."})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TempDir dir;
    RunningReceiver receiver({"--status", c.status, "--output", dir / "events"});
    Reply batch = Request("POST", receiver.URL("/v1/observability"), {}, kBatch);
    EXPECT_EQ(batch.status, c.want);
    EXPECT_EQ(batch.body, c.batchReply);
    Reply ping = Request("GET", receiver.URL("/v1/ping"), {}, std::nullopt);
    EXPECT_EQ(ping.status, c.want);
    // A ping keeps its message whatever the status; only the code changes.
    EXPECT_EQ(ping.body, R"({"code":)" + c.status + R"(,"message":"Ping"})");
    EXPECT_EQ(ReadFile(dir / "events"), c.recorded ? kBatchLines : "");
  }
}

TEST(ReceiverTest, RefusesTheFirstBatchesThenAccepts) {
  TempDir dir;
  RunningReceiver receiver({"--refuse-for", "2", "--output", dir / "events"});
  // Collected first and compared in one go, so a failure shows the whole sequence and not just the
  // first wrong reply.
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    Reply r = Request("POST", receiver.URL("/v1/observability"), {}, kBatch);
    statuses.push_back(r.status);
    if (r.status == 503) {
      EXPECT_EQ(r.body, R"({"code":503,"message":"Service unavailable."})");
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 201}));
  // Pings are not refused.
  EXPECT_EQ(Request("GET", receiver.URL("/v1/ping"), {}, std::nullopt).status, 200);
  // One copy for three posts: the two refused batches were dropped, not kept for later.
  EXPECT_EQ(ReadFile(dir / "events"), kBatchLines);
}

TEST(ReceiverTest, RefusesBatchesWhileTheOutageFileExists) {
  TempDir dir;
  const std::string outage = dir / "outage";
  // The file is empty because its existence is what counts, not its content. It is created before
  // the receiver starts, so the very first batch meets the outage.
  WriteFile(outage, "");
  RunningReceiver receiver({"--outage-file", outage, "--output", dir / "events"});
  EXPECT_EQ(Request("POST", receiver.URL("/v1/observability"), {}, kBatch).status, 503);
  EXPECT_EQ(Request("GET", receiver.URL("/v1/ping"), {}, std::nullopt).status, 200);
  // Removing the file ends the outage without a restart: the same process accepts the next batch.
  std::filesystem::remove(outage);
  EXPECT_EQ(Request("POST", receiver.URL("/v1/observability"), {}, kBatch).status, 201);
  // One copy of the lines: the batch refused during the outage was not written.
  EXPECT_EQ(ReadFile(dir / "events"), kBatchLines);
}

TEST(ReceiverTest, ServesHTTPSWithTheGivenCertificate) {
  TempDir dir;
  // The certificate is self-signed, so it can also serve as curl's CA file. curl checks the
  // address it connects to against the subject alternative name, hence the IP entry, and -nodes
  // leaves the key without a passphrase so that the receiver can load it.
  testing::ProcessResult gen = testing::Run(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", dir / "key.pem", "-out", dir / "cert.pem", "-days", "1", "-subj", "/CN=127.0.0.1",
       "-addext", "subjectAltName=IP:127.0.0.1"});
  // An ASSERT, because without the certificate every later step would fail for an unrelated
  // reason.
  ASSERT_EQ(gen.status, 0) << gen.err;
  RunningReceiver receiver(
      {"--tls-cert", dir / "cert.pem", "--tls-key", dir / "key.pem", "--output", dir / "events"});
  // The certificate is passed through the extra curl arguments, which Request places before the
  // URL; verification stays on.
  Reply r = Request("POST", receiver.URL("/v1/observability", "https"), {}, kBatch,
                    {"--cacert", dir / "cert.pem"});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(ReadFile(dir / "events"), kBatchLines);
  EXPECT_EQ(receiver.Stop(), 0);
}

TEST(ReceiverTest, StopsCleanlyOnSIGTERMAndSIGINT) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    RunningReceiver receiver({});
    // A completed request first, so the signal meets a process that is already serving and not one
    // that is still starting.
    ASSERT_EQ(Request("GET", receiver.URL("/v1/ping"), {}, std::nullopt).status, 200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.Stop(sig), 0);
    // A kept-alive connection must not hold the stop up for long.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(receiver.err(), "");
  }
}

TEST(ReceiverTest, RejectsBadOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The numeric cases cover text that is no number, values just past a limit such as 99 below 100
  // and -1 below 0, and a port beyond 65535. The others cover an option without its value, half of
  // a pair and an unknown name.
  const std::vector<Case> cases = {
      {{"--status", "abc"}, "--status: want an integer from 100 to 599, got \"abc\""},
      {{"--status", "99"}, "--status: want an integer from 100 to 599, got \"99\""},
      {{"--refuse-for", "-1"}, "--refuse-for: want an integer from 0 to 1000000000, got \"-1\""},
      {{"--listen", "8080"}, "--listen: want HOST:PORT, got \"8080\""},
      {{"--listen", "127.0.0.1:70000"}, "--listen: want an integer from 0 to 65535, got \"70000\""},
      {{"--token"}, "--token: missing value"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--verbose"}, "unknown option \"--verbose\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {ReceiverBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::ProcessResult r = testing::Run(argv);
    SCOPED_TRACE(c.err);
    // Status 2 marks a usage error, and nothing may appear on standard output. Wrong options are
    // thus told apart from a failure at start, which ends with status 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The specific message always sits between the program name and the pointer to --help, so the
    // table holds only the part that varies.
    EXPECT_EQ(r.err,
              "ostrel-receiver: " + c.err + "\nRun ostrel-receiver --help for the options.\n");
  }

  testing::ProcessResult help = testing::Run({ReceiverBinary(), "--help"});
  EXPECT_EQ(help.status, 0);
  // Only the first line is pinned, so the descriptions of the options can change without touching
  // this test.
  EXPECT_THAT(help.out, StartsWith("Usage: ostrel-receiver [options]\n"));

  // Both options are present, so parsing succeeds and loading the files is what fails. The message
  // names both files and, as this is no usage error, does not refer to --help.
  testing::ProcessResult tls = testing::Run(
      {ReceiverBinary(), "--tls-cert", "/nonexistent/c.pem", "--tls-key", "/nonexistent/k"});
  EXPECT_EQ(tls.status, 1);
  EXPECT_EQ(tls.err,
            "ostrel-receiver: cannot load the TLS certificate /nonexistent/c.pem and key "
            "/nonexistent/k\n");
}

}  // namespace
}  // namespace ostrel

// Two real agents and the local receiver: agent A in gateway mode posts over HTTPS (a certificate
// made here, trusted through output.gateway.cert_ca) to agent B, whose gateway relays into its
// own queue, which B sends to the receiver. Every event A sent arrives once, each of A's batches
// whole and in order, with its content unchanged; pings go up the chain and their verdict comes
// back; bad requests get their replies.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "background.h"
#include "support/receiver.h"
#include "support/testsupport.h"
#include "utils/json.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using ::testing::HasSubstr;
using testing::Lines;
using testing::RunningReceiver;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WaitFor;

// Binding with port 0 makes the kernel pick an unused loopback port, getsockname reads that choice
// back into addr, and the socket is closed so that agent B can listen on the same number. The port
// is stored in network byte order, hence the ntohs.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A client that speaks TLS to the gateway, verifying it against the test's certificate, and
// sends exactly the bytes it is given.
class TLSClient {
 public:
  // Opens the TCP connection and does the TLS handshake at once. If the connect is refused it
  // returns early with ssl_ null and connected_ false, which is what lets the test poll for the
  // gateway by building clients until one connects. Callers must check connected() before they use
  // Send, ReadAll or Answered.
  TLSClient(int port, const std::string& caFile) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
    // With peer verification on, a certificate that does not chain to caFile fails the handshake,
    // so connected() is also a check of the certificate.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds each blocking read: a gateway that neither answers nor closes ends ReadAll after 20 s
    // of silence instead of hanging the test.
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl_ = SSL_new(ctx_);
    // Chain verification alone would accept a certificate issued for another host; this also
    // requires it to name the address 127.0.0.1.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  // SSL_set_fd does not hand over ownership of the descriptor, so it is closed here separately,
  // after the SSL object that uses it is gone. ssl_ is still null when the TCP connect failed.
  ~TLSClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  // The class owns raw handles, and a copy would free and close them twice.
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  bool connected() const { return connected_; }
  // The socket is blocking and partial writes are not enabled, so success means that all of the
  // bytes were handed to the connection.
  bool Send(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // Everything the gateway sends until it closes.
  std::string ReadAll() {
    std::string got;
    char buf[4096];
    while (true) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      // A close, an error and the receive timeout all end the loop, and the caller gets whatever
      // had arrived by then.
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether a reply (or the close) is waiting.
  bool Answered() {
    char byte;
    // Shortens the receive timeout to 1 ms so that the peek below hardly waits. It cannot be zero,
    // because a zero SO_RCVTIMEO means no timeout at all.
    timeval none{.tv_sec = 0, .tv_usec = 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    // Peeking leaves the byte in place, so ReadAll still returns the reply from its start. The
    // result is true only when reply data can be read; a timed-out peek gives false and leaves the
    // connection usable for the next Send.
    const bool any = SSL_peek(ssl_, &byte, 1) > 0;
    // Puts back the 20 s limit of the constructor, which ReadAll relies on.
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return any;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

// One event as the receiver wrote it: tab-separated fields, with \\, \n, \r and \t escaped.
struct Received {
  // Only content is unescaped when it is read back; the other two fields are kept as written.
  std::string type, contentType, content;
};

// Works in one pass from left to right, so an escaped backslash followed by the letter n gives a
// backslash and an n, not a newline. Undoing the escapes one kind at a time could get this wrong.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    const char c = field[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return out;
}

// Splits each line at its first two tabs; tabs inside the content are escaped and cannot be
// mistaken for separators. For "log", "ostrellog/json" and a content, the tabs are at a = 3 and b
// = 18, and the middle field is 18 - 3 - 1 = 14 characters long.
std::vector<Received> ReceivedEvents(const std::string& file) {
  std::vector<Received> events;
  for (const auto& line : Lines(testing::ReadIfExists(file))) {
    const size_t a = line.find('\t');
    // When no tab was found, a + 1 wraps round to 0 and this search is harmless; the check below
    // then skips the line.
    const size_t b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    events.push_back(
        {line.substr(0, a), line.substr(a + 1, b - a - 1), Unescape(line.substr(b + 1))});
  }
  return events;
}

// Lines written to the followed file: numbered, with the characters that JSON escapes, that
// HTML-safe encoding rewrites and that need several UTF-8 bytes.
std::string FollowedLine(int i) {
  // The number makes each line unique, and its padding to four digits lets the final check cut it
  // out at a fixed width.
  return fmt::format("n={:04} quote\" backslash\\ tab\t <b>&amp; caf\u00e9 \u2028 \U0001F600", i);
}

// B sends its own events to the same receiver, so the origin is told by the host name in the
// content, either as a metric label or as a JSON field.
bool FromA(const Received& e) {
  return e.content.find("hostname=agent-a") != std::string::npos ||
         e.content.find("\"hostname\":\"agent-a\"") != std::string::npos;
}

// The message is inserted without JSON escaping, so it must not hold quotes or backslashes.
// Reply(403, "Forbidden.") gives {"code":403,"message":"Forbidden."}.
std::string Reply(int code, const std::string& message) {
  return fmt::format(R"({{"code":{},"message":"{}"}})", code, message);
}

TEST(GatewayChainTest, AgentRelaysAnotherAgentsBatchesAndPings) {
  TempDir dir;
  // The one certificate serves both as B's tls_cert and as the CA file that A, the pings and
  // TLSClient verify against.
  testing::MakeCertificate(dir, "gw");
  const std::string ca = dir / "gw.pem";
  auto receiver = std::make_unique<RunningReceiver>(
      std::vector<std::string>{"--token", "tok", "--output", dir / "events"});
  const int port = FreePort();
  const std::string gatewayURL = fmt::format("https://127.0.0.1:{}", port);
  for (const char* d : {"store-a", "store-b"}) std::filesystem::create_directories(dir / d);

  // B: token mode towards the receiver, and the gateway.
  testing::WriteFile(dir / "b.yml", fmt::format("output:\n"
                                                "  token: tok\n"
                                                "  data_endpoint: {}\n"
                                                "  send_interval: 1s\n"
                                                "  send_max_events: 1000\n"
                                                "  retention:\n"
                                                "    store_path: {}\n"
                                                "collect:\n"
                                                "  hostname: agent-b\n"
                                                "  interval: 1h\n"
                                                "gateway:\n"
                                                "  enable: true\n"
                                                "  listen_port: {}\n"
                                                "  tls_cert: {}\n"
                                                "  tls_key: {}\n"
                                                "  auth_token: gw-secret\n"
                                                "  max_body_size: 100000\n"
                                                "  read_timeout: 2s\n"
                                                "  request_timeout: 5s\n"
                                                "logger:\n"
                                                "  level: info\n"
                                                "  format: \"%{{level}} %{{message}}\"\n"
                                                "  filename: {}\n",
                                                receiver->URL("/v1/observability"), dir / "store-b",
                                                port, ca, dir / "gw-key.pem", dir / "b.log"));
  // A: gateway mode, a followed file, small batches.
  const std::string followed = dir / "app.log";
  // The limit of 40 events splits the 300 followed lines over several batches, which the checks on
  // whole and ordered batches at the end need.
  testing::WriteFile(dir / "a.yml",
                     fmt::format("output:\n"
                                 "  gateway:\n"
                                 "    url: {}\n"
                                 "    auth_token: gw-secret\n"
                                 "    cert_ca: {}\n"
                                 "  send_interval: 500ms\n"
                                 "  send_max_events: 40\n"
                                 "  retention:\n"
                                 "    store_path: {}\n"
                                 "    send_timeout: 200ms\n"
                                 "    retry_timeout: 1s\n"
                                 "collect:\n"
                                 "  hostname: agent-a\n"
                                 "  interval: 300ms\n"
                                 "  logs:\n"
                                 "    - type: file\n"
                                 "      path: {}\n"
                                 "logger:\n"
                                 "  level: info\n"
                                 "  format: \"%{{level}} %{{message}}\"\n"
                                 "  filename: {}\n",
                                 gatewayURL, ca, dir / "store-a", followed, dir / "a.log"));
  auto argv = [&](const std::string& config) {
    return std::vector<std::string>{testing::AgentBinary(), "run",       "-c", config,
                                    "--config-dir",         dir / "none"};
  };
  auto logOf = [&](const std::string& name) { return testing::ReadIfExists(dir / name); };

  BackgroundProcess b(argv(dir / "b.yml"));
  // A completed handshake, not just a running process, shows that B's gateway is up before A
  // starts posting to it. Each poll opens and closes a connection of its own.
  ASSERT_TRUE(WaitFor([&] { return TLSClient(port, ca).connected(); }, 20s)) << logOf("b.log");
  BackgroundProcess a(argv(dir / "a.yml"));
  // The followed file is created only after A reports its watch, so that all the lines are written
  // while A is watching.
  ASSERT_TRUE(
      WaitFor([&] { return logOf("a.log").find("Watch log file") != std::string::npos; }, 20s))
      << logOf("a.log");

  constexpr int kLines = 300;
  std::string text;
  for (int i = 0; i < kLines; ++i) text += FollowedLine(i) + "\n";
  testing::WriteFile(followed, text);

  // Counts repeated lines too, so reaching kLines does not yet prove that each line arrived; the
  // map at the end settles that.
  auto linesReceived = [&] {
    int n = 0;
    for (const auto& e : ReceivedEvents(dir / "events")) n += FromA(e) && e.type == "log";
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return linesReceived() >= kLines; }, 30s))
      << linesReceived() << "\n"
      << logOf("a.log") << logOf("b.log");

  // Pings: up the chain and back, with the configuration's credentials and CA file, and with a
  // wrong token.
  auto ping = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "ping");
    return testing::RunAgent(args).out;
  };
  EXPECT_EQ(ping({"-c", dir / "a.yml", "--config-dir", dir / "none"}),
            "Ostrel Agent gateway reached successfully and authentication was successful\n");
  EXPECT_EQ(ping({"--gateway", gatewayURL, "--auth", "nope", "--certca", ca}),
            "Ostrel Agent gateway reached successfully but your token is not recognized\n");

  // Bad requests, each on a TLS connection of its own.
  struct Case {
    std::string name;
    std::vector<std::string> parts;  // sent one after the other, a second apart
    std::string statusLine;
    std::string body;
  };
  // A valid batch, so that the refusal in the first case can only come from the token.
  const std::string batch = R"({"version":"1.0.0","data":[{"type":"metric","version":"1.0.0",)"
                            R"("contentType":"warp10/plaintext","content":"1// probe{} 1"}]})";
  // The auth argument is a whole header line with its line ending, or empty, and Content-Length is
  // taken from the real body size.
  auto post = [&](const std::string& auth, const std::string& body) {
    return fmt::format("POST /morva HTTP/1.1\r\nHost: gw\r\n{}Content-Length: {}\r\n\r\n{}", auth,
                       body.size(), body);
  };
  // The 22 bytes of the request line, one per part, would take 21 s to send. The 1 s gaps are
  // shorter than both the 2 s read_timeout and the 5 s request_timeout, so a timer restarted by
  // each byte would never fire.
  std::vector<std::string> slow;
  for (char c : std::string("POST /morva HTTP/1.1\r\n")) slow.emplace_back(1, c);
  // The cases depend on B's configuration above: the 150000 byte body exceeds its max_body_size of
  // 100000, and every case but the first and the slow one carries the right token.
  const std::vector<Case> cases = {
      {"wrong token",
       {post("Authentication: Bearer nope\r\n", batch)},
       "HTTP/1.1 403 Forbidden",
       Reply(403, "Forbidden.")},
      {"wrong method",
       {"GET /morva HTTP/1.1\r\nHost: gw\r\nAuthentication: gw-secret\r\n\r\n"},
       "HTTP/1.1 405 Method Not Allowed",
       Reply(405, "Method not allowed.")},
      {"bad body",
       {post("Authentication: gw-secret\r\n", "{\"data\":")},
       "HTTP/1.1 400 Bad Request",
       Reply(400, "Bad request content.")},
      {"oversized body",
       {post("Authentication: gw-secret\r\n", std::string(150000, ' '))},
       "HTTP/1.1 413 Payload Too Large",
       Reply(413, "Request body too large.")},
      {"one byte a second", slow, "HTTP/1.1 408 Request Timeout", Reply(408, "Request timeout.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSClient client(port, ca);
    ASSERT_TRUE(client.connected());
    for (size_t i = 0; i < c.parts.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(1s);
      // Stops sending once a reply is there. Writing on to a connection that the gateway has
      // closed could cause a reset, and with it the loss of the unread reply.
      if (client.Answered() || !client.Send(c.parts[i])) break;
    }
    const std::string raw = client.ReadAll();
    EXPECT_THAT(raw, StartsWith(c.statusLine + "\r\n"));
    // Anchoring the body between the blank line and the end of the stream checks it in full, with
    // nothing before or after it.
    EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\n" + c.body));
  }
  EXPECT_THAT(logOf("b.log"), HasSubstr("ERROR Failed to decode proxy body\n"));
  EXPECT_THAT(logOf("b.log"),
              ::testing::ContainsRegex("INFO \\[HTTP\\] 127\\.0\\.0\\.1:[0-9]+ - \"POST /morva "
                                       "HTTP/1\\.1\" 413\n"));

  // With the platform gone, B's verdict on its own upstream comes back down the chain.
  EXPECT_EQ(receiver->Stop(), 0);
  EXPECT_EQ(ping({"-c", dir / "a.yml", "--config-dir", dir / "none"}),
            "Unable to reach the Ostrel Agent gateway\n");
  TLSClient direct(port, ca);
  ASSERT_TRUE(direct.connected());
  // The ping command reduces the verdict to one line of its own, so this raw request is what shows
  // the gateway's 500 reply naming the upstream URL. Only the start of the message is compared,
  // since the rest is the text of the connection error.
  direct.Send("GET /ping HTTP/1.1\r\nAuthentication: gw-secret\r\n\r\n");
  EXPECT_THAT(direct.ReadAll(),
              HasSubstr(fmt::format("\r\n\r\n{{\"code\":500,\"message\":\"An error occured: Get "
                                    "\\\"http://127.0.0.1:{}/v1/ping\\\": ",
                                    receiver->port())));

  EXPECT_EQ(a.Stop(SIGTERM), 0);
  EXPECT_EQ(b.Stop(SIGTERM), 0);
  EXPECT_THAT(logOf("b.log"), HasSubstr("INFO Starting gateway\n"));
  EXPECT_THAT(logOf("b.log"), HasSubstr("INFO Stopping the gateway\n"));

  // Every followed line arrived once, with its content as A wrote it; every batch of A's is
  // whole, in order, ending with A's count of it.
  const std::vector<Received> events = ReceivedEvents(dir / "events");
  std::map<std::string, int> seen;
  size_t batchesOfA = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const Received& e = events[i];
    // Finds the event that closes each of A's batches; its value is the number of events in the
    // batch, itself included.
    if (!FromA(e) || e.content.find("// ostrelagent_sent_events{") == std::string::npos) continue;
    ++batchesOfA;
    const size_t count = std::stoul(e.content.substr(e.content.rfind(' ') + 1));
    // Guards the unsigned subtraction below, which would wrap round if the count exceeded the
    // events received so far.
    ASSERT_GE(i + 1, count) << e.content;
    int previous = -1;
    // Walks the events before the closing one. With i = 49 and a count of 40, j runs from 10 to
    // 48, which is 39 events plus the closing one.
    for (size_t j = i + 1 - count; j < i; ++j) {
      const Received& inBatch = events[j];
      // An event of B's inside this range would mean that the relay mixed its own events into A's
      // batch.
      ASSERT_TRUE(FromA(inBatch)) << "batch of A split at " << j << ": " << inBatch.content;
      if (inBatch.type != "log") continue;
      EXPECT_EQ(inBatch.contentType, "ostrellog/json");
      const size_t at = inBatch.content.find("\"message\":\"n=");
      ASSERT_NE(at, std::string::npos) << inBatch.content;
      // The pattern searched for is 13 characters long, so the four digits of the line number
      // start at offset 13.
      const int n = std::stoi(inBatch.content.substr(at + 13, 4));
      EXPECT_GT(n, previous) << "out of order in a batch";
      previous = n;
      // The message as A's encoder wrote it, byte for byte.
      EXPECT_THAT(inBatch.content,
                  HasSubstr("\"message\":" + utils::JSONString(FollowedLine(n)) + ","));
      // Lines are counted only when they lie inside a batch with its closing count, so one outside
      // any such batch would be missing from the map.
      ++seen[FollowedLine(n)];
    }
  }
  // Integer division makes this at least 7 batches, a lower bound because metrics take up room in
  // them and the timer can send smaller ones.
  EXPECT_GE(batchesOfA, size_t{kLines / 40});
  // 300 distinct keys show that no line is missing, and the loop below shows that none came twice.
  ASSERT_EQ(seen.size(), size_t{kLines});
  for (const auto& [line, times] : seen) EXPECT_EQ(times, 1) << line;
}

}  // namespace
}  // namespace ostrel

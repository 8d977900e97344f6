// The gateway on a loopback port with the real event manager behind it, spoken to by a raw
// socket client, so that the tests see the exact bytes of each reply, when it comes and that the
// connection is closed after it.
#include "gateway/gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eventmanager/eventmanager.h"
#include "support/testsupport.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::gateway {
namespace {

using namespace std::chrono_literals;
namespace em = eventmonitoring;
using logger::Level;
using logger::testing::LogLine;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------------------------
// What stands behind the gateway: the real event manager over a sender that records and answers
// pings as told.

class FakeSender final : public sender::Sender {
 public:
  // Reports success and keeps nothing: the tests look at the manager's queue, not at what leaves
  // it.
  Result<> SendEvents(const Context&, const std::vector<em::EventMonitoring>&) override {
    return {};
  }
  // Counts the ping before it waits, so that WaitForPings sees one that is still held here. The
  // wait gives up mu_, which lets SetPing, HoldPings and pings() run meanwhile, and the verdict is
  // read only after it: one set while the ping is held is the one returned.
  sender::PingResult Ping() override {
    std::unique_lock lock(mu_);
    ++pings_;
    // Two kinds of waiters share changed_, held pings and WaitForPings, each with its own
    // condition, so every change wakes all of them and each checks again.
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holdPings_; });
    return ping_;
  }
  // Needs no notification, because neither wait depends on ping_.
  void SetPing(sender::PingResult ping) {
    std::lock_guard lock(mu_);
    ping_ = std::move(ping);
  }
  void HoldPings(bool hold) {
    std::lock_guard lock(mu_);
    holdPings_ = hold;
    changed_.notify_all();
  }
  // The count runs from the start of the sender, not from this call: with two pings already made,
  // WaitForPings(2) returns at once. False after 5 seconds without reaching n.
  bool WaitForPings(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return pings_ >= n; });
  }
  int pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // The verdict of a healthy upstream, so that a test that never calls SetPing gets 200 "Ping".
  sender::PingResult ping_{200, std::nullopt};
  bool holdPings_ = false;
  int pings_ = 0;
};

// The event manager needs a store; this one drops whatever it is handed and reports success, so
// that the tests depend on the queue alone.
class NullStore final : public retention::EventStore {
 public:
  void AddEvents(std::vector<em::EventMonitoring>) override {}
  Result<> WriteRetentionFile(const std::vector<em::EventMonitoring>&) override { return {}; }
};

// The port in the zeroed address is 0, which makes the kernel pick a free one; getsockname then
// tells which. The socket is closed before returning because the gateway must bind the same port
// itself.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A raw client: the bytes it is told to send, and everything the gateway sends back until it
// closes the connection.
class Client {
 public:
  // A failed connect is kept in connected_ rather than thrown: Running tries again until the
  // gateway listens, and other tests expect the refusal.
  explicit Client(int port, bool ipv6 = false) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (ipv6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    connected_ = rc == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice, the second time perhaps one that has since been
  // given to another socket.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // The client's end of the connection, which is the port the gateway's access log shows for its
  // peer. sockaddr_storage has room for either family, and the family filled in tells which field
  // holds the port.
  int localPort() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only a part, hence the loop. The gateway may already have answered and
      // closed: MSG_NOSIGNAL turns that into a false return, where the default SIGPIPE would end
      // the whole test program.
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Whether the gateway has sent anything (or closed) within `wait`.
  bool Answered(std::chrono::milliseconds wait) {
    // Reads nothing, so a later ReadAll still gets every byte. poll also reports a hang-up or an
    // error without being asked, which is how a close counts as an answer.
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  // Everything until the gateway closes; throws when it does not close within `limit`.
  std::string ReadAll(std::chrono::milliseconds limit = 10s) {
    std::string got;
    // One deadline for the whole reply: a gateway that sent a byte now and then would not extend
    // it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("no end of reply; so far: " + got);
      pollfd p = {fd_, POLLIN, 0};
      // A time-out or an interrupted poll goes back to the top, where the time left is worked out
      // again and the exception thrown once none remains.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error such as a reset; both end the
      // reply, and what came before is returned for the test to judge.
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A reply taken apart by Parse. Header names are kept as sent, so lookups must match their case,
// and a name sent twice keeps its last value.
struct Reply {
  std::string statusLine;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Splits at the first empty line only: after an interim "100 Continue" the real reply would end up
// in body. A reply without a head puts its raw bytes in the status line, so that a failed
// expectation shows them.
Reply Parse(const std::string& raw) {
  Reply r;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    r.statusLine = "(no head) " + raw;
    return r;
  }
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t at = head.find("\r\n");
  r.statusLine = head.substr(0, at);
  // Here `at` is the line break before the next header. For "HTTP/1.1 200 OK\r\nConnection: close"
  // it is 15 and next is npos; the length passed to substr is then huge and is cut at the end of
  // the string, giving "Connection: close" from 17 on. The colon at 10 splits it into "Connection"
  // and "close", and npos ends the loop.
  while (at != std::string::npos) {
    const size_t next = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, next - at - 2);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) r.headers[line.substr(0, colon)] = line.substr(colon + 2);
    at = next;
  }
  return r;
}

// The reply body the gateway should send, byte for byte: Body(200, "Ping") is
// {"code":200,"message":"Ping"}. The message goes in as it is, so one with quotes must be passed
// already escaped for JSON.
std::string Body(int code, std::string_view message) {
  return fmt::format(R"({{"code":{},"message":"{}"}})", code, message);
}

// The arguments go into the JSON text unescaped: content with quotes or backslashes must come
// already escaped, hence the tripled backslashes in C++ literals below.
std::string Event(std::string_view type, std::string_view contentType, std::string_view content) {
  return fmt::format(R"({{"type":"{}","version":"1.0.0","contentType":"{}","content":"{}"}})", type,
                     contentType, content);
}

// An empty list gives a valid batch with "data":[].
std::string Batch(const std::vector<std::string>& events) {
  std::string body = R"({"version":"1.0.0","data":[)";
  for (size_t i = 0; i < events.size(); ++i) body += (i ? "," : "") + events[i];
  return body + "]}";
}

// Only the first and the last are valid events, the "alert" between them is dropped. Each accepted
// post of this batch thus adds two events to the queue, which is where the counts 2, 4 and 40 in
// the tests come from. The last one is queued as {"message":"hi"}, with one level of escaping
// removed.
const std::string kThreeEvents = Batch(
    {Event("metric", "warp10/plaintext", "1// a{} 1"), Event("alert", "warp10/plaintext", "x"),
     Event("log", "ostrellog/json", "{\\\"message\\\":\\\"hi\\\"}")});

// Each extra header must bring its own \r\n, since Content-Length follows it directly.
std::string Post(std::string_view path, std::string_view body, std::string_view extraHeaders = "") {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: gw\r\nContent-Type: application/json\r\n{}"
      "Content-Length: {}\r\n\r\n{}",
      path, extraHeaders, body.size(), body);
}

std::string Get(std::string_view path, std::string_view extraHeaders = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: gw\r\n{}\r\n", path, extraHeaders);
}

std::vector<std::string> Contents(const std::vector<em::EventMonitoring>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Content);
  return out;
}

// The names of this process's threads; one that ends while they are listed is left out.
std::multiset<std::string> ThreadNames() {
  // A multiset, because several threads may bear the same name and the tests count them.
  std::multiset<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // The file of a thread that has just ended cannot be read, so getline fails and no name is
    // added.
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// One gateway running on its own thread, with the real event manager behind it.
class Running {
 public:
  // With waitUntilListening the constructor returns only once a connection succeeds, and throws
  // when Run ends first or 10 seconds pass. Tests in which the gateway must not serve, or is
  // stopped at once, pass false and watch runner themselves.
  explicit Running(configurator::GatewayConfig config = {}, bool waitUntilListening = true) {
    config.Enable = true;
    // A port given by the test is kept, even one already in use.
    if (config.ListenPort == 0) config.ListenPort = FreePort();
    port = static_cast<int>(config.ListenPort);
    configurator::OutputConfig output;
    // Both settings lie far beyond what the tests reach (the largest queues 8 * 25 * 20 = 4000
    // events), so that posted events are still in the queue when Queued() looks.
    output.SendInterval = "1h";
    output.SendMaxEvents = 65535;
    events = std::make_shared<eventmanager::EventManager>(output, logger, sender,
                                                          std::make_shared<NullStore>(), nullptr);
    gateway = std::make_unique<Gateway>(config, logger, events);
    runner = std::async(std::launch::async, [this] {
      auto r = gateway->Run(Context{.stop = stop.get_token()});
      // Lets the loop below give up as soon as Run has returned, without waiting out its deadline.
      ended = true;
      return r;
    });
    if (!waitUntilListening) return;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Each try is a real connection, closed again at the end of the condition. It sends no
    // request, so it leaves no line in the access log that the tests count.
    while (!Client(port).connected()) {
      if (ended || std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the gateway does not listen");
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  ~Running() { Stop(); }

  // Asks the gateway to stop and waits for Run; what it returned.
  Result<> Stop() {
    // May be called again, as the destructor does after a test has stopped the gateway itself: a
    // future gives its value once and is no longer valid afterwards, so later calls return the
    // result kept from the first.
    stop.request_stop();
    if (!runner.valid()) return result;
    result = runner.get();
    return result;
  }

  // One request on a connection of its own: the whole reply, the connection closed after it.
  Reply Ask(const std::string& request, int* clientPort = nullptr) {
    Client client(port);
    if (!client.connected()) throw std::runtime_error("cannot connect");
    if (clientPort != nullptr) *clientPort = client.localPort();
    // The result is not looked at: the gateway may refuse and close before it has taken the whole
    // request, and its reply is what counts. ReadAll returns only at the close, so a returned
    // reply also proves that the connection was closed.
    client.Send(request);
    return Parse(client.ReadAll());
  }

  // Callers compare the queue before and after a request, so reading it must leave its events in
  // place.
  std::vector<std::string> Queued() { return Contents(events->GetEvents(false)); }
  std::vector<std::string> AccessLines() {
    std::vector<std::string> lines;
    for (const auto& m : log->Messages()) {
      if (m.starts_with("[HTTP] ")) lines.push_back(m);
    }
    return lines;
  }

  int port = 0;
  std::shared_ptr<logger::testing::RecordingBackend> log =
      std::make_shared<logger::testing::RecordingBackend>();
  // Built on log, which must therefore be declared before it: members are initialised in the order
  // of declaration.
  std::shared_ptr<logger::Logger> logger = std::make_shared<logger::Logger>(log);
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::shared_ptr<eventmanager::EventManager> events;
  std::unique_ptr<Gateway> gateway;
  std::stop_source stop;
  std::atomic<bool> ended = false;
  // Declared after the members its thread uses. Should the constructor throw, members are
  // destroyed in reverse order, and the destructor of a future from std::async waits for its
  // thread, so the thread ends before they go.
  std::future<Result<>> runner;
  Result<> result;
};

configurator::GatewayConfig WithToken(std::string token) {
  configurator::GatewayConfig c;
  c.AuthToken = std::move(token);
  return c;
}

// ---------------------------------------------------------------------------------------------
// The two paths: every reply, its body, its access-log line, and what reaches the queue.

TEST(GatewayTest, RepliesQueuesAndLogsEachRequest) {
  configurator::GatewayConfig config = WithToken("s3cret");
  // Below the 5000 bytes of `big` and above every other body of this test.
  config.MaxBodySize = 4096;
  Running gw(config);
  const std::string good = Batch({Event("metric", "warp10/plaintext", "1// a{} 1"),
                                  Event("log", "warp10/plaintext", "1// l{} \\\"x\\\"")});
  // The whole batch as one chunk, its size in hexadecimal as the chunk format demands, then the
  // empty chunk that ends the body.
  const std::string chunkedGood = fmt::format(
      "POST /morva HTTP/1.1\r\nHost: gw\r\nAuthentication: Bearer s3cret\r\n"
      "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
      good.size(), good);
  // Over the limit of 4096, yet well under the 2 * 4096 + 65536 = 73728 bytes of
  // connLimits.bodyBytes: the chunked post announces no size, so its 413 comes while the body is
  // read and not from its headers.
  const std::string big(5000, ' ');
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string message;              // empty: no body (404)
    std::vector<std::string> queued;  // added to the queue by this request
    std::string logged;               // an error line logged for it, if any
  };
  // All cases run in turn on one gateway, whose queue and log keep growing, so each is judged by
  // what it adds. The PUT carries no token and still gets 405 rather than 403: the method is
  // checked before the token.
  const std::vector<Case> cases = {
      {"batch with the bearer token",
       Post("/morva", good, "Authentication: Bearer s3cret\r\n"),
       201,
       "Event will be proccessed.",
       {"1// a{} 1", "1// l{} \"x\""},
       ""},
      {"batch with the bare token",
       Post("/morva", good, "Authentication: s3cret\r\n"),
       201,
       "Event will be proccessed.",
       {"1// a{} 1", "1// l{} \"x\""},
       ""},
      // The first "Bearer " is taken out wherever it stands.
      {"\"Bearer \" inside the value",
       Post("/morva", good, "Authentication: s3Bearer cret\r\n"),
       201,
       "Event will be proccessed.",
       {"1// a{} 1", "1// l{} \"x\""},
       ""},
      {"chunked batch",
       chunkedGood,
       201,
       "Event will be proccessed.",
       {"1// a{} 1", "1// l{} \"x\""},
       ""},
      {"invalid events dropped",
       Post("/morva", kThreeEvents, "Authentication: Bearer s3cret\r\n"),
       201,
       "Event will be proccessed.",
       {"1// a{} 1", "{\"message\":\"hi\"}"},
       ""},
      {"no data",
       Post("/morva", R"({"version":"1.0.0"})", "Authentication: Bearer s3cret\r\n"),
       201,
       "Event will be proccessed.",
       {},
       ""},
      {"wrong token",
       Post("/morva", good, "Authentication: Bearer s3cre\r\n"),
       403,
       "Forbidden.",
       {},
       ""},
      {"token with more after it",
       Post("/morva", good, "Authentication: Bearer s3cret2\r\n"),
       403,
       "Forbidden.",
       {},
       ""},
      {"token in Authorization",
       Post("/morva", good, "Authorization: Bearer s3cret\r\n"),
       403,
       "Forbidden.",
       {},
       ""},
      {"no token", Post("/morva", good), 403, "Forbidden.", {}, ""},
      {"GET /morva",
       Get("/morva", "Authentication: Bearer s3cret\r\n"),
       405,
       "Method not allowed.",
       {},
       ""},
      {"PUT /morva",
       "PUT /morva HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
       405,
       "Method not allowed.",
       {},
       ""},
      {"not JSON",
       Post("/morva", "hello", "Authentication: Bearer s3cret\r\n"),
       400,
       "Bad request content.",
       {},
       "Failed to decode proxy body"},
      {"data not a list",
       Post("/morva", R"({"data":{}})", "Authentication: Bearer s3cret\r\n"),
       400,
       "Bad request content.",
       {},
       "Failed to decode proxy body"},
      {"empty body",
       Post("/morva", "", "Authentication: Bearer s3cret\r\n"),
       400,
       "Bad request content.",
       {},
       "Failed to decode proxy body"},
      {"compressed body",
       Post("/morva", good, "Authentication: Bearer s3cret\r\nContent-Encoding: gzip\r\n"),
       400,
       "Bad request content.",
       {},
       "Failed to decode proxy body"},
      {"body over the limit",
       Post("/morva", big, "Authentication: Bearer s3cret\r\n"),
       413,
       "Request body too large.",
       {},
       ""},
      {"chunked body over the limit",
       "POST /morva HTTP/1.1\r\nAuthentication: s3cret\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", big.size(), big),
       413,
       "Request body too large.",
       {},
       ""},
      {"ping", Get("/ping", "Authentication: Bearer s3cret\r\n"), 200, "Ping", {}, ""},
      {"ping without the token", Get("/ping"), 403, "Forbidden.", {}, ""},
      {"POST /ping",
       Post("/ping", "", "Authentication: Bearer s3cret\r\n"),
       405,
       "Method not allowed.",
       {},
       ""},
      {"other path", Get("/debug", "Authentication: Bearer s3cret\r\n"), 404, "", {}, ""},
      {"path is matched exactly",
       Get("/morva/", "Authentication: Bearer s3cret\r\n"),
       404,
       "",
       {},
       ""},
      {"query does not change the path",
       Get("/ping?x=1", "Authentication: Bearer s3cret\r\n"),
       200,
       "Ping",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the request, to tell its effects from those of earlier cases.
    const size_t queuedBefore = gw.Queued().size();
    const size_t errorsBefore = gw.log->Count({Level::Error, c.logged});
    const size_t accessBefore = gw.AccessLines().size();
    int clientPort = 0;
    Reply reply = gw.Ask(c.request, &clientPort);
    EXPECT_THAT(reply.statusLine, StartsWith(fmt::format("HTTP/1.1 {} ", c.status)));
    EXPECT_EQ(reply.headers["Connection"], "close");
    // No waiting is needed here: the gateway queues the events and writes the access line before
    // it hands over the reply, so both are there once the reply has been read.
    const auto queued = gw.Queued();
    EXPECT_EQ(
        std::vector<std::string>(queued.begin() + static_cast<long>(queuedBefore), queued.end()),
        c.queued);
    const auto access = gw.AccessLines();
    if (c.message.empty()) {
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(access.size(), accessBefore);  // no access-log line for other paths
    } else {
      EXPECT_EQ(reply.body, Body(c.status, c.message));
      EXPECT_EQ(reply.headers["Content-Length"], std::to_string(reply.body.size()));
      ASSERT_EQ(access.size(), accessBefore + 1);
      // Cuts the method and target out of the request line: in "POST /morva HTTP/1.1" the spaces
      // are at 4 and 11, giving "POST" and the 11 - 4 - 1 = 6 characters of "/morva". A query
      // stays in the target, as in the log.
      const size_t sp1 = c.request.find(' ');
      const size_t sp2 = c.request.find(' ', sp1 + 1);
      EXPECT_EQ(access.back(), fmt::format("[HTTP] 127.0.0.1:{} - \"{} {} HTTP/1.1\" {}",
                                           clientPort, c.request.substr(0, sp1),
                                           c.request.substr(sp1 + 1, sp2 - sp1 - 1), c.status));
    }
    if (!c.logged.empty()) {
      EXPECT_EQ(gw.log->Count({Level::Error, c.logged}), errorsBefore + 1);
    }
  }
  // Pings go to the upstream once per allowed ping, never for refused ones.
  EXPECT_EQ(gw.sender->pings(), 2);
}

TEST(GatewayTest, WithoutATokenEveryRequestIsAllowed) {
  Running gw;
  EXPECT_EQ(gw.Ask(Post("/morva", kThreeEvents)).body, Body(201, "Event will be proccessed."));
  // Without a configured token the header is not even looked at, so a client that sends one is
  // served too.
  EXPECT_EQ(gw.Ask(Post("/morva", kThreeEvents, "Authentication: Bearer whatever\r\n")).body,
            Body(201, "Event will be proccessed."));
  EXPECT_EQ(gw.Ask(Get("/ping")).body, Body(200, "Ping"));
  EXPECT_EQ(gw.Queued().size(), 4u);
}

TEST(GatewayTest, PingPassesTheUpstreamVerdictOn) {
  Running gw;
  // What the sender answers, and the status line and body that must come of it. The status is
  // passed on as it is; the text of an error follows a fixed prefix, and its quotes are escaped in
  // the JSON, as the last case shows.
  struct Case {
    sender::PingResult upstream;
    std::string statusLine;
    std::string body;
  };
  const Case cases[] = {
      {{200, std::nullopt}, "HTTP/1.1 200 OK", Body(200, "Ping")},
      {{503, Error{"HTTP STATUS CODE 503"}},
       "HTTP/1.1 503 Service Unavailable",
       Body(503, "An error occured: HTTP STATUS CODE 503")},
      {{403, Error{"HTTP STATUS CODE 403"}},
       "HTTP/1.1 403 Forbidden",
       Body(403, "An error occured: HTTP STATUS CODE 403")},
      {{500, Error{R"(Get "http://127.0.0.1:1/ping": Failed to connect)"}},
       "HTTP/1.1 500 Internal Server Error",
       Body(500, R"(An error occured: Get \"http://127.0.0.1:1/ping\": Failed to connect)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statusLine);
    gw.sender->SetPing(c.upstream);
    const Reply reply = gw.Ask(Get("/ping"));
    EXPECT_EQ(reply.statusLine, c.statusLine);
    EXPECT_EQ(reply.body, c.body);
  }
}

// A refused post is answered from its head alone: the body it announces is never waited for.
TEST(GatewayTest, RefusalsComeBeforeTheBody) {
  configurator::GatewayConfig config = WithToken("t");
  config.MaxBodySize = 1000;
  Running gw(config);
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  // 1001 is one byte over the limit. The twenty nines do not fit 64 bits; they count as the
  // largest length and so get 413, not the 400 of a malformed number. "5x" starts with digits but
  // is not a number to its end, hence 400.
  const Case cases[] = {
      {"too large", "POST /morva HTTP/1.1\r\nAuthentication: t\r\nContent-Length: 1001\r\n\r\n",
       413},
      {"far too large",
       "POST /morva HTTP/1.1\r\nAuthentication: t\r\nContent-Length: 99999999999999999999\r\n\r\n",
       413},
      {"wrong token", "POST /morva HTTP/1.1\r\nAuthentication: u\r\nContent-Length: 500\r\n\r\n",
       403},
      {"wrong method", "PUT /morva HTTP/1.1\r\nAuthentication: t\r\nContent-Length: 500\r\n\r\n",
       405},
      {"bad length", "POST /morva HTTP/1.1\r\nAuthentication: t\r\nContent-Length: 5x\r\n\r\n",
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(gw.port);
    client.Send(c.head);
    // The reply comes although the body never does; bytes the client still sends are taken
    // and dropped.
    ASSERT_TRUE(client.Answered(2s));
    // The gateway must read these late bytes before it closes: closing a socket with unread input
    // makes TCP reset the connection, which can cost the client a reply it has not read yet.
    client.Send(std::string(100, ' '));
    const Reply reply = Parse(client.ReadAll());
    EXPECT_THAT(reply.statusLine, StartsWith(fmt::format("HTTP/1.1 {} ", c.status)));
  }

  // A client that waits for "100 Continue" is refused instead, and one that may go on is told.
  Client refused(gw.port);
  refused.Send(
      "POST /morva HTTP/1.1\r\nAuthentication: t\r\nExpect: 100-continue\r\nContent-Length: "
      "5000\r\n\r\n");
  // Also shows that no "100 Continue" came first: Parse would have taken that as the head and left
  // the 413 reply, head and all, in body.
  EXPECT_EQ(Parse(refused.ReadAll()).body, Body(413, "Request body too large."));
  Client accepted(gw.port);
  accepted.Send(
      "POST /morva HTTP/1.1\r\nAuthentication: t\r\nExpect: 100-continue\r\nContent-Length: " +
      std::to_string(kThreeEvents.size()) + "\r\n\r\n");
  // Sends the body only after the interim reply has arrived. Answered leaves those bytes unread,
  // so they are still at the front of `raw`.
  ASSERT_TRUE(accepted.Answered(2s));
  accepted.Send(kThreeEvents);
  const std::string raw = accepted.ReadAll();
  // Compared as raw text because two replies follow each other on this connection.
  EXPECT_THAT(raw, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n"));
  EXPECT_EQ(gw.Queued().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Slow clients.

TEST(GatewayTest, SlowOrSilentClientsAreCut) {
  configurator::GatewayConfig config;
  // Far enough apart to tell which limit cut a request: about 400 ms for a head that is not whole
  // or for silence in a body, about 1 s for a body that keeps trickling in.
  config.ReadTimeout = "400ms";
  config.RequestTimeout = "1s";
  Running gw(config);
  // These 45 bytes, sent one every 100 ms, would take some 4.5 s, and the 200 bytes of the body 20
  // s; both are far beyond the limits, so the gateway must do the cutting.
  const std::string head = "POST /morva HTTP/1.1\r\nContent-Length: 200\r\n\r\n";
  struct Case {
    std::string name;
    std::function<void(Client&)> behave;
    // The lower bounds lie 50 ms under the limits because the client starts its clock after
    // connecting, when the gateway's may already run. The upper ones leave room for a slow
    // machine.
    std::chrono::milliseconds earliest, latest;
    // True where the request line was read whole: without it the gateway knows no path, and only
    // its two paths are logged.
    bool accessLine;
  };
  const std::vector<Case> cases = {
      {"silent", [](Client&) {}, 350ms, 3s, false},
      // One byte every 100 ms never leaves the socket silent for the read time-out, yet the head
      // must be whole by then.
      {"head one byte at a time",
       [&](Client& c) {
         for (char ch : head) {
           // Answered sets the pace and also ends the sending as soon as the gateway has replied.
           if (!c.Send(std::string(1, ch)) || c.Answered(100ms)) return;
         }
       },
       350ms, 3s, false},
      {"head then nothing", [&](Client& c) { c.Send(head); }, 350ms, 3s, true},
      {"body one byte at a time",
       [&](Client& c) {
         c.Send(head);
         for (int i = 0; i < 200; ++i) {
           if (!c.Send("x") || c.Answered(100ms)) return;
         }
       },
       950ms, 4s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t accessBefore = gw.AccessLines().size();
    Client client(gw.port);
    const auto start = std::chrono::steady_clock::now();
    c.behave(client);
    const Reply reply = Parse(client.ReadAll());
    const auto took = std::chrono::steady_clock::now() - start;
    // The replies are made in two places, by RawReply when the request line was never whole and
    // through the error or body handler otherwise; the client must not see a difference.
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(reply.body, Body(408, "Request timeout."));
    EXPECT_GE(took, c.earliest);
    EXPECT_LE(took, c.latest);
    EXPECT_EQ(gw.AccessLines().size(), accessBefore + (c.accessLine ? 1 : 0));
  }
  EXPECT_TRUE(gw.Queued().empty());
}

TEST(GatewayTest, OversizedHeadIsRefused) {
  Running gw;
  std::string head = "GET /ping HTTP/1.1\r\n";
  // Each line is about 1 KB and the head over 100 KB in all: the size of the whole head is refused
  // here, not that of one line. The request line was read before that, hence 431 and not the 414
  // for a request line that is too long.
  for (int i = 0; i < 100; ++i)
    head += fmt::format("X-Filler-{}: {}\r\n", i, std::string(1000, 'f'));
  head += "\r\n";
  const Reply reply = gw.Ask(head);
  EXPECT_THAT(reply.statusLine, StartsWith("HTTP/1.1 431 "));
  EXPECT_EQ(reply.body, Body(431, "Request header fields too large."));
  EXPECT_EQ(gw.sender->pings(), 0);
}

// At most max_connections are served at once, each on one thread (the one that runs the
// gateway, and "gateway-conn" threads for the others); the others wait their turn and are all
// served in the end.
TEST(GatewayTest, ConnectionsServedAtOnceAreBounded) {
  configurator::GatewayConfig config;
  config.MaxConnections = 2;
  config.ReadTimeout = "600ms";
  Running gw(config);
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(std::make_unique<Client>(gw.port));
  // Gives the gateway time to take both silent clients. Together with the 300 ms below this makes
  // 400 ms, still inside their read time-out of 600 ms, so both places are taken throughout the
  // check.
  std::this_thread::sleep_for(100ms);
  Client waiting(gw.port);
  ASSERT_TRUE(waiting.connected());
  waiting.Send(Get("/ping"));
  // Both threads wait for the silent clients: the ping is not answered yet.
  EXPECT_FALSE(waiting.Answered(300ms));
  EXPECT_EQ(gw.sender->pings(), 0);
  // Two connections are being served, one of them on the thread inside Run, which does not bear
  // this name.
  EXPECT_EQ(ThreadNames().count("gateway-conn"), 1u);
  // Once the silent ones are cut, it is.
  EXPECT_EQ(Parse(waiting.ReadAll()).body, Body(200, "Ping"));
  for (auto& c : silent) EXPECT_THAT(Parse(c->ReadAll()).statusLine, StartsWith("HTTP/1.1 408"));

  // Many at once: every one answered, never more threads than the bound.
  std::atomic<size_t> most = 0;
  std::atomic<bool> watching = true;
  std::thread watcher([&] {
    while (watching) {
      // Only this thread writes `most`, so loading and storing it in two steps loses no update.
      most = std::max(most.load(), ThreadNames().count("gateway-conn"));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 20; ++i) {
    replies.push_back(
        std::async(std::launch::async, [&] { return gw.Ask(Post("/morva", kThreeEvents)); }));
  }
  for (auto& r : replies) EXPECT_EQ(r.get().body, Body(201, "Event will be proccessed."));
  watching = false;
  watcher.join();
  // The bound of 2 less the thread inside Run.
  EXPECT_LE(most.load(), 1u);
  // 20 posts of two valid events each.
  EXPECT_EQ(gw.Queued().size(), 40u);
}

// Batches posted at once from many clients: every event queued once, each batch whole and in
// its order.
TEST(GatewayTest, ConcurrentBatchesAreQueuedWholeAndOnce) {
  Running gw;
  constexpr int kClients = 8, kPosts = 25, kEvents = 20;
  std::vector<std::thread> clients;
  std::atomic<int> created = 0;
  for (int c = 0; c < kClients; ++c) {
    // c is copied because the loop goes on changing it; the rest is shared by reference and
    // outlives the threads, which are joined below.
    clients.emplace_back([&, c] {
      for (int p = 0; p < kPosts; ++p) {
        std::vector<std::string> events;
        for (int e = 0; e < kEvents; ++e) {
          // Every event names its client, post and place, such as "3.7.0" to "3.7.19", so that the
          // queue shows where each came from.
          events.push_back(Event("metric", "warp10/plaintext", fmt::format("{}.{}.{}", c, p, e)));
        }
        if (gw.Ask(Post("/morva", Batch(events))).statusLine == "HTTP/1.1 201 Created") ++created;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(created.load(), kClients * kPosts);
  const std::vector<std::string> queued = gw.Queued();
  ASSERT_EQ(queued.size(), size_t{kClients * kPosts * kEvents});
  std::set<std::string> batches;
  // Whole batches mean that each run of 20 events belongs to one post, whichever order the 200
  // posts came in.
  for (size_t i = 0; i < queued.size(); i += kEvents) {
    // The part that names the batch: "3.7.0" has its last dot at 3, so the prefix is "3.7.". A
    // second block with the same prefix fails the insert, and the loop below then expects "3.7.0",
    // "3.7.1" and so on up to "3.7.19".
    const std::string batch = queued[i].substr(0, queued[i].rfind('.') + 1);
    EXPECT_TRUE(batches.insert(batch).second) << batch;
    for (int e = 0; e < kEvents; ++e) ASSERT_EQ(queued[i + e], batch + std::to_string(e));
  }
}

TEST(GatewayTest, AnIPv6ClientIsLoggedWithItsAddress) {
  Running gw;
  Client client(gw.port, true);
  // The gateway already answers on IPv4 at this point, so a failure here is put down to a host
  // without ::1.
  if (!client.connected()) GTEST_SKIP() << "no IPv6 loopback";
  client.Send(Get("/ping"));
  EXPECT_EQ(Parse(client.ReadAll()).body, Body(200, "Ping"));
  EXPECT_EQ(gw.AccessLines(),
            std::vector<std::string>{
                fmt::format("[HTTP] [::1]:{} - \"GET /ping HTTP/1.1\" 200", client.localPort())});
}

// The request line is the client's: control bytes in it are shown escaped.
TEST(GatewayTest, AccessLogEscapesControlBytes) {
  Running gw;
  int clientPort = 0;
  // An escape sequence that clears the screen, then DEL. The printable "[2J" stays as it is in the
  // log; only the bytes 0x1b and 0x7f are rewritten.
  gw.Ask("GET /ping?\x1b[2J\x7f HTTP/1.1\r\n\r\n", &clientPort);
  EXPECT_EQ(gw.AccessLines(),
            std::vector<std::string>{fmt::format(
                "[HTTP] 127.0.0.1:{} - \"GET /ping?\\x1b[2J\\x7f HTTP/1.1\" 200", clientPort)});
}

// ---------------------------------------------------------------------------------------------
// Start and stop.

// The stop cuts what is still arriving, lets what is being handled finish, and Run returns only
// once every reply has gone: nothing answered 201 can reach the queue after Run returned.
TEST(GatewayTest, StopCutsArrivingRequestsAndWaitsForHandledOnes) {
  Running gw;
  gw.sender->HoldPings(true);
  Client pinging(gw.port);
  pinging.Send(Get("/ping"));
  // The ping must have reached the sender before the stop, to count as being handled and not as
  // still arriving.
  ASSERT_TRUE(gw.sender->WaitForPings(1));
  Client arriving(gw.port);
  // One byte of the 100 announced: the gateway has accepted the head and waits in the middle of
  // the body when the stop comes.
  arriving.Send("POST /morva HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
  std::this_thread::sleep_for(100ms);

  // Only the request to stop: gw.Stop() would also wait for Run, which cannot return while the
  // ping is held.
  gw.stop.request_stop();
  const Reply cut = Parse(arriving.ReadAll(3s));
  EXPECT_EQ(cut.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(cut.body, Body(503, "The gateway is stopping."));
  // The ping in hand holds Run; new connections are not taken any more.
  EXPECT_EQ(gw.runner.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(Client(gw.port).connected());
  // Has to come before gw.Stop(), whose wait would otherwise never end.
  gw.sender->HoldPings(false);
  EXPECT_EQ(Parse(pinging.ReadAll()).body, Body(200, "Ping"));
  EXPECT_TRUE(gw.Stop());
  EXPECT_TRUE(gw.log->HasRun({{Level::Info, "Stopping the gateway"}}));
  EXPECT_EQ(gw.log->Messages().front(), "Starting gateway");
  EXPECT_EQ(ThreadNames().count("gateway-conn"), 0u);
}

TEST(GatewayTest, StopBeforeServingEndsRunAtOnce) {
  Running gw({}, false);
  // The stop may come before Run has opened its port. A std::stop_callback made after the request
  // runs at once, so the listener is told to stop before it serves, and Run still returns.
  gw.stop.request_stop();
  ASSERT_EQ(gw.runner.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(gw.Stop());
}

TEST(GatewayTest, APortInUseEndsTheGatewayWithAnError) {
  Running first;
  configurator::GatewayConfig config;
  config.ListenPort = first.port;
  Running second(config, false);
  ASSERT_EQ(second.runner.wait_for(5s), std::future_status::ready);
  // The exact log: no "Stopping the gateway", since serving never began. Run itself returns
  // success even so.
  EXPECT_EQ(second.log->Lines(),
            (std::vector<LogLine>{
                {Level::Info, "Starting gateway"},
                {Level::Error, fmt::format("The gateway cannot listen on port {}: address already "
                                           "in use",
                                           first.port)}}));
  // The first one still serves.
  EXPECT_EQ(first.Ask(Get("/ping")).body, Body(200, "Ping"));
}

// ---------------------------------------------------------------------------------------------
// TLS.

struct Certificates {
  // Declared first, because the two paths are built from it in the order of declaration.
  ostrel::testing::TempDir dir;
  std::string cert = dir / "gw.pem";
  std::string key = dir / "gw-key.pem";
  Certificates() {
    auto gen = ostrel::testing::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out",
                                     cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                     "subjectAltName=IP:127.0.0.1"});
    if (gen.status != 0) throw std::runtime_error("openssl failed: " + gen.err);
  }
};

TEST(GatewayTest, ServesHTTPSWithThePEMFiles) {
  Certificates files;
  configurator::GatewayConfig config = WithToken("t");
  config.TLSCertFile = files.cert;
  config.TLSKeyFile = files.key;
  Running gw(config);
  const std::string url = fmt::format("https://127.0.0.1:{}", gw.port);
  auto curl = [&](std::vector<std::string> args) {
    // The -w option adds a new line and the status code after the body, so one comparison covers
    // both, as in Body(...) + "\n201".
    std::vector<std::string> argv = {"curl",     "-sS",      "--max-time", "10",
                                     "--cacert", files.cert, "-w",         "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ostrel::testing::Run(argv);
  };
  auto posted =
      curl({"-H", "Authentication: Bearer t", "--data-binary", kThreeEvents, url + "/morva"});
  EXPECT_EQ(posted.out, Body(201, "Event will be proccessed.") + "\n201") << posted.err;
  auto pinged = curl({"-H", "Authentication: t", url + "/ping"});
  EXPECT_EQ(pinged.out, Body(200, "Ping") + "\n200") << pinged.err;
  EXPECT_EQ(gw.Queued().size(), 2u);

  // Plain HTTP on the TLS port gets no reply, and the gateway goes on.
  Client plain(gw.port);
  plain.Send(Get("/ping", "Authentication: t\r\n"));
  // Not compared with an empty string, as the TLS library may send an alert before the connection
  // closes.
  EXPECT_THAT(plain.ReadAll(), ::testing::Not(HasSubstr("Ping")));
  EXPECT_EQ(curl({"-H", "Authentication: t", url + "/ping"}).out, Body(200, "Ping") + "\n200");
}

TEST(GatewayTest, TLSFilesThatCannotServeEndTheGateway) {
  Certificates files;
  ostrel::testing::WriteFile(files.dir / "junk.pem", "not a certificate\n");
  struct Case {
    std::string name;
    std::string cert, key;
    std::string error;
  };
  // Every case sets both files, since with only one of them the gateway would warn and serve plain
  // HTTP. The certificate is looked for before the key, and the contents are read only when both
  // exist.
  const Case cases[] = {
      {"missing certificate", files.dir / "none.pem", files.key,
       "The certicate file doesn't exists"},
      {"missing key", files.cert, files.dir / "none.pem", "The key file doesn't exists"},
      {"not a certificate", files.dir / "junk.pem", files.key,
       "The gateway cannot use its TLS certificate and key: " + files.dir / "junk.pem" +
           ": no start line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configurator::GatewayConfig config;
    config.TLSCertFile = c.cert;
    config.TLSKeyFile = c.key;
    Running gw(config, false);
    ASSERT_EQ(gw.runner.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(gw.log->Lines(),
              (std::vector<LogLine>{{Level::Info, "Starting gateway"}, {Level::Error, c.error}}));
    // Unusable TLS files must not make the gateway fall back to plain HTTP on the port.
    EXPECT_FALSE(Client(gw.port).connected());
  }
}

TEST(GatewayTest, LimitsComeFromTheConfigurationWithDefaults) {
  configurator::GatewayConfig config;
  // An untouched configuration holds zeros and empty strings, which LimitsOf skips, so these
  // values come from the Limits struct itself.
  Limits defaults = LimitsOf(config);
  EXPECT_EQ(defaults.maxBodyBytes, size_t{16} << 20);
  EXPECT_EQ(defaults.maxConnections, 8u);
  EXPECT_EQ(defaults.readTimeout, 10s);
  EXPECT_EQ(defaults.writeTimeout, 10s);
  EXPECT_EQ(defaults.requestTimeout, 60s);
  config.MaxBodySize = 1234;
  config.MaxConnections = 3;
  // Durations may have fractions and several units: "1.5s" becomes 1500 ms and "1m30s" 90 s. The
  // comparisons below work across units because chrono converts them.
  config.ReadTimeout = "1.5s";
  config.WriteTimeout = "2s";
  config.RequestTimeout = "1m30s";
  Limits set = LimitsOf(config);
  EXPECT_EQ(set.maxBodyBytes, 1234u);
  EXPECT_EQ(set.maxConnections, 3u);
  EXPECT_EQ(set.readTimeout, 1500ms);
  EXPECT_EQ(set.writeTimeout, 2s);
  EXPECT_EQ(set.requestTimeout, 90s);
}

}  // namespace
}  // namespace ostrel::gateway

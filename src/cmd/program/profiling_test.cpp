// The profiling listener on a real loopback port: its pages, its silence when it cannot listen,
// and the port it gives back when told to stop.
#include "cmd/program/profiling.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

namespace ostrel::cmd::program {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A socket bound to a free loopback port, held until Release.
class HeldPort {
 public:
  HeldPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { Release(); }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// ServeProfiling on its own thread, stopped when the object goes away.
class Listener {
 public:
  explicit Listener(const std::string& port) {
    thread_ = std::thread(
        [this, port] { result_ = ServeProfiling("localhost", port, stop_.get_token()); });
  }
  ~Listener() { Stop(); }
  bool Stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::stop_source stop_;
  bool result_ = false;
  std::thread thread_;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

httplib::Result GetWhenUp(int port, const std::string& path) {
  httplib::Client client("localhost", port);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto result = client.Get(path);
    if (result || std::chrono::steady_clock::now() > deadline) return result;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(ProfilingTest, ServesItsPages) {
  HeldPort free;
  free.Release();
  Listener listener(std::to_string(free.port()));

  auto index = GetWhenUp(free.port(), "/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body,
            "Profiles of the running agent:\n\n"
            "/debug/pprof/cmdline\tthe command line of the running agent\n"
            "/debug/pprof/heap\tfigures of the memory allocator\n"
            "/debug/pprof/threads\tevery thread of the agent with its scheduler state\n");

  httplib::Client client("localhost", free.port());
  auto bare = client.Get("/debug/pprof");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 302);
  EXPECT_EQ(bare->get_header_value("Location"), "/debug/pprof/");

  auto cmdline = client.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  std::string want = Slurp("/proc/self/cmdline");
  want.pop_back();  // the kernel's final NUL
  EXPECT_EQ(cmdline->body, want);

  auto heap = client.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_THAT(heap->body, MatchesRegex("in_use_bytes [0-9]+\n"
                                       "arena [0-9]+\nordblks [0-9]+\nsmblks [0-9]+\n"
                                       "hblks [0-9]+\nhblkhd [0-9]+\nfsmblks [0-9]+\n"
                                       "uordblks [0-9]+\nfordblks [0-9]+\nkeepcost [0-9]+\n"));

  auto threads = client.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  // This thread waits for the answer, so it is listed, with its name and a state letter.
  std::string comm = Slurp("/proc/self/task/" + std::to_string(gettid()) + "/comm");
  comm.pop_back();
  EXPECT_THAT(threads->body, ::testing::ContainsRegex("(^|\n)" + std::to_string(gettid()) + "\t" +
                                                      comm + "\t[A-Za-z]\n"));
  EXPECT_THAT(threads->body, MatchesRegex("([0-9]+\t[^\t\n]+\t[A-Za-z]\n)+"));

  auto missing = client.Get("/debug/pprof/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  client.stop();
  EXPECT_TRUE(listener.Stop());
  // The port is free again.
  EXPECT_FALSE(httplib::Client("localhost", free.port()).Get("/debug/pprof/"));
}

TEST(ProfilingTest, EndsSilentlyWhenItCannotListen) {
  HeldPort taken;
  for (const std::string& port : {std::to_string(taken.port()), std::string("http"),
                                  std::string("0"), std::string("70000"), std::string("80a")}) {
    SCOPED_TRACE(port);
    std::stop_source never;
    // Returns by itself, without anyone asking it to stop. The numeric host makes sure the
    // taken port is asked for on the very address that holds it.
    EXPECT_FALSE(ServeProfiling("127.0.0.1", port, never.get_token()));
  }
}

TEST(ProfilingTest, StopRequestedBeforeTheServerRunsStillEndsIt) {
  HeldPort free;
  free.Release();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(ServeProfiling("localhost", std::to_string(free.port()), stop.get_token()));
}

}  // namespace
}  // namespace ostrel::cmd::program

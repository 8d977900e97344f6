// The profiling listener on a real loopback port: its pages, its silence when it cannot listen,
// and the port it gives back when told to stop.
#include "cmd/program/profiling.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include "support/testsupport.h"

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
            "/debug/pprof/block\tblocking profile: not collected (says why)\n"
            "/debug/pprof/cmdline\tthe command line of the running agent\n"
            "/debug/pprof/heap\tfigures of the memory allocator\n"
            "/debug/pprof/profile\tCPU profile over ?seconds=N (default 30), for google-pprof\n"
            "/debug/pprof/symbol\tnames of code addresses, for google-pprof\n"
            "/debug/pprof/threadcreate\tthe number of threads and each thread now running\n"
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

  auto threadcreate = client.Get("/debug/pprof/threadcreate");
  ASSERT_TRUE(threadcreate);
  const std::string body = threadcreate->body;
  const size_t listed = std::count(body.begin(), body.end(), '\n') - 2;
  EXPECT_THAT(body,
              ::testing::StartsWith(fmt::format("threadcreate profile: total {}\n# ", listed)));
  EXPECT_GE(listed, 2u);  // this thread and the listener's at least
  EXPECT_THAT(body, ::testing::ContainsRegex("\n" + std::to_string(gettid()) + "\t"));

  auto block = client.Get("/debug/pprof/block");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->status, 200);
  EXPECT_THAT(block->body, ::testing::StartsWith("Blocking profiles are not collected"));

  auto missing = client.Get("/debug/pprof/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  client.stop();
  EXPECT_TRUE(listener.Stop());
  // The port is free again.
  EXPECT_FALSE(httplib::Client("localhost", free.port()).Get("/debug/pprof/"));
}

// gperftools' profiler samples threads from a SIGPROF handler and unwinds them with libunwind,
// neither built for the thread sanitizer, which then reports their inner workings as races: the
// tests that take a profile run in the other builds only.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

[[gnu::noinline]] void SpinForProfile(const std::atomic<bool>& done) {
  volatile uint64_t x = 0;
  while (!done.load(std::memory_order_relaxed)) x = x + 1;
}

std::string Executable() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// A CPU profile over one second of a busy thread: gperftools' format, which google-pprof reads
// against the executable and where the busy function shows; and the symbol page names it too.
TEST(ProfilingTest, CPUProfileAndSymbolsForPprof) {
  if (kThreadSanitizer) GTEST_SKIP() << "the profiler is not built for the thread sanitizer";
  HeldPort free;
  free.Release();
  Listener listener(std::to_string(free.port()));
  ASSERT_TRUE(GetWhenUp(free.port(), "/debug/pprof/"));
  httplib::Client client("localhost", free.port());
  client.set_read_timeout(30, 0);

  std::atomic<bool> done = false;
  std::thread spinner([&] { SpinForProfile(done); });
  auto profile = client.Get("/debug/pprof/profile?seconds=1");
  done = true;
  spinner.join();
  ASSERT_TRUE(profile);
  ASSERT_EQ(profile->status, 200) << profile->body;
  EXPECT_EQ(profile->get_header_value("Content-Type"), "application/octet-stream");
  // The header of gperftools' format: machine words 0, 3 (header length), 0 (version).
  ASSERT_GE(profile->body.size(), 5 * sizeof(uint64_t));
  uint64_t words[3];
  std::memcpy(words, profile->body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);

  ostrel::testing::TempDir dir;
  ostrel::testing::WriteFile(dir / "profile", profile->body);
  ostrel::testing::ProcessResult pprof =
      ostrel::testing::Run({"google-pprof", "--text", Executable(), dir / "profile"});
  EXPECT_EQ(pprof.status, 0) << pprof.err;
  EXPECT_THAT(pprof.out, ::testing::ContainsRegex("Total: [1-9][0-9]* samples"));
  EXPECT_THAT(pprof.out, HasSubstr("SpinForProfile"));

  // The symbol protocol, as google-pprof speaks it.
  auto count = client.Get("/debug/pprof/symbol");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->body, "num_symbols: 1\n");
  const auto address = reinterpret_cast<uintptr_t>(&SpinForProfile);
  const std::string query = fmt::format("{:#x}+0x1+{:#x}", address, address + 1);
  auto names = client.Post("/debug/pprof/symbol", query, "text/plain");
  ASSERT_TRUE(names);
  const std::string name =
      "ostrel::cmd::program::(anonymous namespace)::SpinForProfile(std::atomic<bool> const&)";
  // Address 0x1 names nothing and is left out; an address inside the function names it.
  EXPECT_EQ(names->body, fmt::format("{:#x} {}\n{:#x} {}\n", address, name, address + 1, name));
  auto byQuery = client.Get("/debug/pprof/symbol?" + fmt::format("{:#x}", address));
  ASSERT_TRUE(byQuery);
  EXPECT_EQ(byQuery->body, fmt::format("{:#x} {}\n", address, name));

  auto bad = client.Get("/debug/pprof/profile?seconds=0");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// A profile under way ends when the listener is told to stop: the stop never waits for the
// profile's period.
TEST(ProfilingTest, StopCutsAProfileShort) {
  if (kThreadSanitizer) GTEST_SKIP() << "the profiler is not built for the thread sanitizer";
  HeldPort free;
  free.Release();
  auto listener = std::make_unique<Listener>(std::to_string(free.port()));
  ASSERT_TRUE(GetWhenUp(free.port(), "/debug/pprof/"));
  std::thread request([&] {
    httplib::Client client("localhost", free.port());
    client.set_read_timeout(60, 0);
    (void)client.Get("/debug/pprof/profile?seconds=60");
  });
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(listener->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  request.join();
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

#include "cmd/program/profiling.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "cmd/program/cpuprofile.h"
#include "platform/file.h"
#include "platform/procfs.h"
#include "utils/rendezvous.h"

namespace ostrel::cmd::program {

namespace {

// The agent's own files under /proc; empty when one cannot be read (a thread that has ended).
std::string Slurp(const std::string& path) {
  return platform::ReadWholeFile(path, platform::kMaxHostFileBytes).value_or("");
}

struct Page {
  std::string_view name;
  std::string_view description;
};

constexpr Page kPages[] = {
    {"block", "blocking profile: not collected (says why)"},
    {"cmdline", "the command line of the running agent"},
    {"heap", "figures of the memory allocator"},
    {"profile", "CPU profile over ?seconds=N (default 30), for google-pprof"},
    {"symbol", "names of code addresses, for google-pprof"},
    {"threadcreate", "the number of threads and each thread now running"},
    {"threads", "every thread of the agent with its scheduler state"},
};

// Bounds of a CPU profile's period, in seconds: a default like other profilers', and a limit
// that keeps a forgotten request from profiling the agent for hours.
constexpr int64_t kDefaultProfileSeconds = 30;
constexpr int64_t kMaxProfileSeconds = 600;

// The allocator keeps no record of who waits on what: the agent's threads block on condition
// variables, sockets and files through the C library, which counts nothing.
constexpr const char* kBlockText =
    "Blocking profiles are not collected: the C library's locks, condition variables and "
    "sockets keep no record of how long threads wait on them.\n"
    "See /debug/pprof/threads for what each thread is doing now.\n";

std::string Index() {
  std::string text = "Profiles of the running agent:\n\n";
  for (const Page& page : kPages) {
    text += fmt::format("{}/{}\t{}\n", kProfilingPrefix, page.name, page.description);
  }
  return text;
}

std::string Heap() {
  const struct mallinfo2 m = mallinfo2();
  // No allocation sites are recorded (the C library's allocator keeps none), so there is no
  // heap profile for pprof to read: the allocator's own figures, one "name value" per line.
  return fmt::format(
      "in_use_bytes {}\n"  // what the agent holds: small blocks plus mapped ones
      "arena {}\nordblks {}\nsmblks {}\nhblks {}\nhblkhd {}\nfsmblks {}\nuordblks {}\n"
      "fordblks {}\nkeepcost {}\n",
      m.uordblks + m.hblkhd, m.arena, m.ordblks, m.smblks, m.hblks, m.hblkhd, m.fsmblks, m.uordblks,
      m.fordblks, m.keepcost);
}

// "<id>\t<name>\t<state>" per thread, in id order. A thread that ends while the list is made is
// left out.
std::string Threads() {
  std::vector<long> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string name = entry.path().filename().string();
    long id = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), id).ec == std::errc()) {
      ids.push_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());
  std::string text;
  for (long id : ids) {
    const std::string dir = fmt::format("/proc/self/task/{}", id);
    std::string comm = Slurp(dir + "/comm");
    const std::string stat = Slurp(dir + "/stat");
    // The state follows the parenthesised name, which may itself hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (comm.empty() || close == std::string::npos || close + 2 >= stat.size()) continue;
    if (comm.back() == '\n') comm.pop_back();
    text += fmt::format("{}\t{}\t{}\n", id, comm, stat[close + 2]);
  }
  return text;
}

// The count of the threads running now, then the threads as listed by Threads(). How each was
// created is not recorded.
std::string ThreadCreate() {
  const std::string threads = Threads();
  const size_t count = std::count(threads.begin(), threads.end(), '\n');
  return fmt::format("threadcreate profile: total {}\n", count) +
         "# creation stacks are not recorded; the threads running now:\n" + threads;
}

bool ParsePort(const std::string& text, int& port) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  return ec == std::errc() && ptr == end && port > 0 && port <= 65535;
}

}  // namespace

bool ServeProfiling(const std::string& host, const std::string& port, const std::stop_token& stop) {
  int number = 0;
  if (!ParsePort(port, number)) return false;

  httplib::Server server;
  const std::string prefix = kProfilingPrefix;
  auto text = [](httplib::Response& res, const std::string& body) {
    res.set_content(body, "text/plain; charset=utf-8");
  };
  server.Get(prefix, [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(prefix + "/");
  });
  server.Get(prefix + "/",
             [&](const httplib::Request&, httplib::Response& res) { text(res, Index()); });
  server.Get(prefix + "/cmdline", [&](const httplib::Request&, httplib::Response& res) {
    std::string cmdline = Slurp("/proc/self/cmdline");
    // The kernel ends every argument with NUL; separators only read better.
    if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    text(res, cmdline);
  });
  server.Get(prefix + "/heap",
             [&](const httplib::Request&, httplib::Response& res) { text(res, Heap()); });
  server.Get(prefix + "/threads",
             [&](const httplib::Request&, httplib::Response& res) { text(res, Threads()); });
  server.Get(prefix + "/threadcreate",
             [&](const httplib::Request&, httplib::Response& res) { text(res, ThreadCreate()); });
  server.Get(prefix + "/block",
             [&](const httplib::Request&, httplib::Response& res) { text(res, kBlockText); });
  server.Get(prefix + "/profile", [&](const httplib::Request& req, httplib::Response& res) {
    int64_t seconds = kDefaultProfileSeconds;
    if (req.has_param("seconds")) {
      const std::string value = req.get_param_value("seconds");
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec != std::errc() || end != value.data() + value.size() || seconds < 1 ||
          seconds > kMaxProfileSeconds) {
        res.status = 400;
        text(res, fmt::format("seconds must be a whole number from 1 to {}\n", kMaxProfileSeconds));
        return;
      }
    }
    auto profile = TakeCPUProfile(std::chrono::seconds{seconds}, stop);
    if (!profile) {
      res.status = 503;
      text(res, profile.error().message + "\n");
      return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(*profile, "application/octet-stream");
  });
  // pprof's symbol protocol: a GET tells that symbols are served, a POST (or a GET with a query)
  // names "+"-separated addresses.
  server.Get(prefix + "/symbol", [&](const httplib::Request& req, httplib::Response& res) {
    const size_t question = req.target.find('?');
    if (question == std::string::npos) {
      text(res, "num_symbols: 1\n");
    } else {
      text(res, LookupSymbols(req.target.substr(question + 1)));
    }
  });
  server.Post(prefix + "/symbol", [&](const httplib::Request& req, httplib::Response& res) {
    text(res, LookupSymbols(req.body));
  });
  // A CPU profile's answer comes after its whole period.
  server.set_write_timeout(kMaxProfileSeconds + 10, 0);
  // An idle kept-alive connection would hold the stop up for this long.
  server.set_keep_alive_timeout(1);

  if (!server.bind_to_port(host, number)) return false;
  std::atomic<bool> done = false;
  std::thread listener([&] {
    server.listen_after_bind();
    done = true;
  });
  utils::Wakeup wakeup;
  wakeup.Wait(std::chrono::steady_clock::time_point::max(), stop, [] { return false; });
  // The server ignores a stop that comes before its accept loop runs, so wait for the loop.
  while (!done && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.stop();
  listener.join();
  return true;
}

}  // namespace ostrel::cmd::program

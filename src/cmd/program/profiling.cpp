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
    {"cmdline", "the command line of the running agent"},
    {"heap", "figures of the memory allocator"},
    {"threads", "every thread of the agent with its scheduler state"},
};

std::string Index() {
  std::string text = "Profiles of the running agent:\n\n";
  for (const Page& page : kPages) {
    text += fmt::format("{}/{}\t{}\n", kProfilingPrefix, page.name, page.description);
  }
  return text;
}

std::string Heap() {
  const struct mallinfo2 m = mallinfo2();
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

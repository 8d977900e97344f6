// A small fake proc root (and etc root) for the tests of the process readers and of everything
// built on them: a few pids with the files the readers look at, written as the kernel writes
// them.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/host.h"
#include "platform/procfs.h"
#include "support/testsupport.h"

namespace ostrel {

// Failed comparisons of readings print the value or the error, found through the error type's
// namespace.
template <typename T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (!result) {
    *os << "error " << ::testing::PrintToString(result.error().message);
  } else if constexpr (!std::is_void_v<T>) {
    *os << ::testing::PrintToString(*result);
  } else {
    *os << "success";
  }
}

}  // namespace ostrel

namespace ostrel::platform::testing {

// The host of every fixture: booted at kBootTime, 40 MiB of memory, 4 KiB pages, 100 ticks a
// second.
inline constexpr int64_t kBootTime = 1700000000;
inline constexpr uint64_t kMemTotalKiB = 40960;
inline constexpr uint64_t kPageSize = 4096;
inline constexpr uint64_t kClockTicks = 100;

struct FakeProcess {
  int32_t pid = 0;
  std::string comm = "proc";
  char state = 'S';
  std::string cmdline;  // raw content, NULs included
  uint32_t uid = 0;
  uint64_t utime = 0;  // ticks
  uint64_t stime = 0;
  uint64_t blkio = 0;
  uint64_t starttime = 0;  // ticks after boot
  uint64_t rssPages = 0;
};

// The status file as the kernel writes it (the lines before and after the ones read included,
// so a parser that stops at the wrong line shows).
inline std::string StatusContent(const FakeProcess& p) {
  return fmt::format(
      "Name:\t{0}\nUmask:\t0022\nState:\t{1} ({2})\nTgid:\t{3}\nNgid:\t0\nPid:\t{3}\n"
      "PPid:\t1\nTracerPid:\t0\nUid:\t{4}\t{5}\t{5}\t{5}\nGid:\t0\t0\t0\t0\nFDSize:\t64\n"
      "VmRSS:\t{6} kB\nThreads:\t1\n",
      p.comm, p.state, "state", p.pid, p.uid, p.uid + 1, p.rssPages * kPageSize / 1024);
}

// The 52 fields of a current kernel's stat line.
inline std::string StatContent(const FakeProcess& p) {
  return fmt::format(
      "{} ({}) {} 1 {} {} 0 -1 4194560 1000 0 0 0 {} {} 7 8 20 0 1 0 {} 123456789 {} "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 {} 0 0 0 0 0 0 0 0 0 0\n",
      p.pid, p.comm, p.state, p.pid, p.pid, p.utime, p.stime, p.starttime, p.rssPages, p.blkio);
}

class FakeProcRoot {
 public:
  FakeProcRoot() {
    std::filesystem::create_directories(dir_ / "proc");
    std::filesystem::create_directories(dir_ / "etc");
    ostrel::testing::WriteFile(
        dir_ / "proc/meminfo",
        fmt::format("MemTotal:       {} kB\nMemFree:         1000 kB\n", kMemTotalKiB));
    ostrel::testing::WriteFile(
        dir_ / "proc/stat",
        fmt::format("cpu  1 2 3 4 5 6 7 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\nintr 0\nctxt 99\n"
                    "btime {}\nprocesses 1000\n",
                    kBootTime));
    ostrel::testing::WriteFile(dir_ / "etc/passwd",
                               "root:x:0:0:root:/root:/bin/bash\n"
                               "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
                               "bob:x:1001:1001::/home/bob:/bin/sh\n");
  }

  HostRoots roots() const {
    HostRoots r;
    r.Proc = dir_ / "proc";
    r.Etc = dir_ / "etc";
    r.Sys = dir_ / "sys";
    r.Dev = dir_ / "dev";
    r.Root = dir_.path().string();
    return r;
  }
  std::shared_ptr<const ProcFS> fs() const {
    return std::make_shared<ProcFS>(roots(), kPageSize, kClockTicks);
  }
  std::string path(const std::string& rel) const { return dir_ / rel; }

  void Add(const FakeProcess& p) {
    std::string base = fmt::format("proc/{}", p.pid);
    std::filesystem::create_directories(dir_ / base);
    ostrel::testing::WriteFile(dir_ / (base + "/status"), StatusContent(p));
    ostrel::testing::WriteFile(dir_ / (base + "/stat"), StatContent(p));
    ostrel::testing::WriteFile(dir_ / (base + "/cmdline"), p.cmdline);
  }
  // A pid whose directory is listed but whose files are gone: a process that exited between
  // the listing and the reading.
  void AddVanished(int32_t pid) {
    std::filesystem::create_directories(dir_ / fmt::format("proc/{}", pid));
  }
  void Remove(int32_t pid) { std::filesystem::remove_all(dir_ / fmt::format("proc/{}", pid)); }

 private:
  ostrel::testing::TempDir dir_;
};

// How often one file of some fixture processes is opened, seen through inotify, so that the
// readers under test need no hook of their own. The kernel merges an open into the one before
// it only when nothing came between them, so count over several processes read in turn.
class OpenCounter {
 public:
  OpenCounter(const FakeProcRoot& root, const std::vector<int32_t>& pids, std::string file)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), file_(std::move(file)) {
    for (int32_t pid : pids) {
      const int wd =
          ::inotify_add_watch(fd_, root.path(fmt::format("proc/{}", pid)).c_str(), IN_OPEN);
      if (wd >= 0) pids_[wd] = pid;
    }
  }
  ~OpenCounter() { ::close(fd_); }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  // The opens of the file per pid since the last call; every watched pid is listed.
  std::map<int32_t, int> Take() {
    std::map<int32_t, int> counts;
    for (const auto& [wd, pid] : pids_) counts[pid] = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && file_ == event->name && pids_.count(event->wd) > 0) {
          ++counts[pids_[event->wd]];
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return counts;
  }

 private:
  int fd_;
  std::string file_;
  std::map<int, int32_t> pids_;  // watch descriptor to pid
};

// A clock that stands still until told to move.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point now) : now_(now) {}
  std::chrono::system_clock::time_point Now() const override { return now_; }
  void Set(std::chrono::system_clock::time_point now) { now_ = now; }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  std::chrono::system_clock::time_point now_;
};

inline std::chrono::system_clock::time_point AtSeconds(double s) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(s)));
}

}  // namespace ostrel::platform::testing

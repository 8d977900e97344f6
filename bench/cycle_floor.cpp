// The floor under one system collection cycle: what the collector thread cannot avoid. Once an
// interval, on a thread that sleeps between readings the way the collector does (a condition
// variable waited on until the next tick), it reads what a cycle reads from the kernel and
// nothing else, each through a descriptor kept open: the five host files (pread from offset 0 to
// the end), the mount-change event of the mount table, the process directory listing (the
// process count, rewound), the agent's own stat file, and one file-system figure, without
// parsing any of it; then it appends the one line a cycle logs at the info level to a log file.
//
// It prints two figures in nanoseconds per reading:
//   - the readings alone: the thread's CPU time from the start to the end of each reading;
//   - the whole cycle: the thread's time on the CPU across all readings from its schedstat, the
//     figure the benchmark scripts take of the agent's collector thread. It adds what waking a
//     sleeping thread once a second costs (the timer, the switch in and out) and the log write.
// No collector can go below the second figure.
//
// Usage: cycle_floor [readings (20)] [interval in ms (1000)] [log file (/dev/null)]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

long long ThreadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The calling thread's time on the CPU as the scheduler counts it (the first field of its
// schedstat), wake-ups included.
long long ScheduledNs() {
  const std::string path =
      "/proc/self/task/" + std::to_string(static_cast<long>(::syscall(SYS_gettid))) + "/schedstat";
  std::ifstream in(path);
  long long ns = 0;
  in >> ns;
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  const int readings = argc > 1 ? std::atoi(argv[1]) : 20;
  const int intervalMs = argc > 2 ? std::atoi(argv[2]) : 1000;
  const char* logPath = argc > 3 ? argv[3] : "/dev/null";
  long long readingNs = 0;
  long long cycleNs = 0;
  std::thread reader([&] {
    const char* kept[] = {"/proc/stat", "/proc/meminfo", "/proc/loadavg", "/proc/net/dev",
                          "/proc/diskstats"};
    std::vector<int> fds;
    for (const char* path : kept) fds.push_back(::open(path, O_RDONLY | O_CLOEXEC));
    fds.push_back(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    const int mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    DIR* proc = ::opendir("/proc");
    const int log = ::open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    static const char kLine[] = "[2026-01-01 00:00:00][INFO] - Collecting data\n";
    static char buffer[1 << 16];
    std::mutex mu;
    std::condition_variable wake;
    auto tick = std::chrono::steady_clock::now();
    long long scheduledStart = 0;
    for (int i = 0; i <= readings; ++i) {
      tick += std::chrono::milliseconds(intervalMs);
      {
        std::unique_lock lock(mu);
        wake.wait_until(lock, tick, [] { return false; });
      }
      const long long start = ThreadCpuNs();
      if (log >= 0 && ::write(log, kLine, sizeof kLine - 1) < 0) std::perror("write");
      for (int fd : fds) {
        off_t offset = 0;
        for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, offset)) > 0;) offset += n;
      }
      pollfd p{.fd = mounts, .events = POLLPRI, .revents = 0};
      ::poll(&p, 1, 0);
      size_t processes = 0;
      ::rewinddir(proc);
      while (dirent* e = ::readdir(proc)) processes += std::isdigit(e->d_name[0]) ? 1 : 0;
      struct statfs fs {};
      ::statfs("/", &fs);
      if (processes == 0) std::fputs("no process listed\n", stderr);
      // The first reading opens the kept descriptors' files in the kernel; it is not counted,
      // as the agent's first cycle is not.
      if (i == 0) {
        scheduledStart = ScheduledNs();
      } else {
        readingNs += ThreadCpuNs() - start;
      }
    }
    cycleNs = ScheduledNs() - scheduledStart;
  });
  reader.join();
  if (readings > 0) std::printf("%lld %lld\n", readingNs / readings, cycleNs / readings);
  return 0;
}

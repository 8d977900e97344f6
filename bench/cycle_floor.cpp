// The floor under one system collection cycle: only the kernel's part of it. Once an interval,
// on a thread as cold as the collector's, it reads what a cycle reads from the kernel and
// nothing else: the five host files through descriptors kept open (pread from offset 0 to the
// end), the mount-change event of the mount table, the process directory listing (the process
// count), the agent's own stat file and one file-system figure, without parsing any of it.
// It prints the thread's CPU time per reading, so that the agent's cycle can be set against what
// no reader of these files can go below.
//
// Usage: cycle_floor [readings (20)] [interval in ms (1000)]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

long long ThreadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  const int readings = argc > 1 ? std::atoi(argv[1]) : 20;
  const int intervalMs = argc > 2 ? std::atoi(argv[2]) : 1000;
  long long total = 0;
  std::thread reader([&] {
    const char* kept[] = {"/proc/stat", "/proc/meminfo", "/proc/loadavg", "/proc/net/dev",
                          "/proc/diskstats"};
    std::vector<int> fds;
    for (const char* path : kept) fds.push_back(::open(path, O_RDONLY | O_CLOEXEC));
    const int mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    static char buffer[1 << 16];
    for (int i = 0; i <= readings; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
      const long long start = ThreadCpuNs();
      for (int fd : fds) {
        off_t offset = 0;
        for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, offset)) > 0;) offset += n;
      }
      pollfd p{.fd = mounts, .events = POLLPRI, .revents = 0};
      ::poll(&p, 1, 0);
      size_t processes = 0;
      if (DIR* dir = ::opendir("/proc")) {
        while (dirent* e = ::readdir(dir)) processes += std::isdigit(e->d_name[0]) ? 1 : 0;
        ::closedir(dir);
      }
      const int self = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
      if (self >= 0) {
        while (::read(self, buffer, sizeof buffer) > 0) {
        }
        ::close(self);
      }
      struct statfs fs {};
      ::statfs("/", &fs);
      // The first reading opens the kept descriptors' files in the kernel; it is not counted,
      // as the agent's first cycle is not.
      if (i > 0) total += ThreadCpuNs() - start;
      if (processes == 0) std::fputs("no process listed\n", stderr);
    }
  });
  reader.join();
  std::printf("%lld\n", readings > 0 ? total / readings : 0);
  return 0;
}

// Per-process readings of the host-metrics layer: the process list and, for one process, its
// state, command line, owner, resident memory, processor times and start time, all read from the
// kernel's files under the proc root (and the user database under the etc root).
//
// A process may exit at any moment between the listing and the reading of its files, so every
// reading returns an error instead of assuming the process is still there. Nothing is cached in
// a handle: a handle is a pid, and each question about it reads the kernel's files afresh, once,
// with one buffered read per file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/host.h"

namespace ostrel::platform {

// Processor time a process has used since it started, in seconds.
struct ProcessTimes {
  double User = 0;
  double System = 0;
  double Iowait = 0;  // time spent waiting for block I/O (delay accounting)

  double Total() const { return User + System + Iowait; }
  bool operator==(const ProcessTimes&) const = default;
};

// The figures of <proc>/<pid>/stat the agent uses, in the kernel's units.
struct ProcessStat {
  char State = 0;
  uint64_t UserTicks = 0;
  uint64_t SystemTicks = 0;
  uint64_t BlkioTicks = 0;  // delayacct_blkio_ticks; 0 on kernels that do not report it
  uint64_t StartTicks = 0;  // start time after boot
  uint64_t RSSPages = 0;

  bool operator==(const ProcessStat&) const = default;
};

// Where and how the per-process files are read. Shared by every handle it gives out; safe to use
// from several threads.
class ProcFS {
 public:
  // The host's page size and clock-tick rate, read from the system.
  explicit ProcFS(HostRoots roots);
  // Fixed units, for fixture trees that were not written on this host.
  ProcFS(HostRoots roots, uint64_t pageSize, uint64_t clockTicks);

  const HostRoots& roots() const { return roots_; }
  uint64_t pageSize() const { return pageSize_; }
  uint64_t clockTicks() const { return clockTicks_; }

  // The pids of the proc root's numeric directories, ascending. The only error is a root that
  // cannot be listed: "open <proc>: <reason>" or "readdirent <proc>: <reason>".
  Result<std::vector<int32_t>> Pids() const;
  // Whether <proc>/<pid> exists; false for pids that cannot name a process (0, negative).
  bool Exists(int32_t pid) const;

  // MemTotal of <proc>/meminfo, in bytes.
  Result<uint64_t> MemTotal() const;
  // The btime line of <proc>/stat: when the host booted, in seconds since the epoch. Read once
  // and kept, since it does not change while the host runs; a failure is retried next call.
  Result<int64_t> BootTime() const;

  // <proc>/<pid>/... as a path.
  std::string PidPath(int32_t pid, std::string_view file) const;

 private:
  HostRoots roots_;
  uint64_t pageSize_;
  uint64_t clockTicks_;
  mutable std::mutex bootMu_;  // guards bootTime_
  mutable std::optional<int64_t> bootTime_;
};

// The user database of the etc root, read once, for looking up many owners in a row. Not safe
// to share between threads: it remembers the system's answers.
//
// Names come from <etc>/passwd, so an agent reading a host's files mounted elsewhere names the
// host's users, not its container's. When the etc root is the system's own /etc, a uid missing
// from the file is also asked of the system's name services (LDAP, SSSD...), which is where
// such users live; under another root those services would answer for the wrong host.
class UserTable {
 public:
  explicit UserTable(const HostRoots& roots);

  // The first name the database gives for the uid; nothing when no entry has it.
  std::optional<std::string> Lookup(uid_t uid) const;

 private:
  std::unordered_map<uid_t, std::string> names_;
  bool askSystem_;
  // The system's answers so far, absent ones included: a directory service is asked once per
  // uid, not once per process.
  mutable std::unordered_map<uid_t, std::optional<std::string>> asked_;
};

// A process of the host known by its pid.
class ProcessHandle {
 public:
  ProcessHandle(std::shared_ptr<const ProcFS> fs, int32_t pid) : fs_(std::move(fs)), pid_(pid) {}

  int32_t Pid() const { return pid_; }
  const ProcFS& fs() const { return *fs_; }

  // The state letter (R, S, D, T, t, Z, X, I, P...): the third field of stat, which is the
  // first character of the "State:" value of status.
  Result<char> State() const;
  // The real uid: the first id of the "Uid:" line of status.
  Result<uid_t> Uid() const;
  // The real uid's user name. Error "unknown userid <uid>" when the database has no entry.
  Result<std::string> Username() const;
  Result<std::string> Username(const UserTable& users) const;

  // The arguments of cmdline, split at the NUL bytes (one terminating NUL dropped, empty
  // arguments kept). Empty for kernel threads and zombies.
  Result<std::vector<std::string>> Arguments() const;
  // The content of cmdline as the kernel gives it, NULs included.
  Result<std::string> CommandLineBytes() const;
  // The command line as one text: the non-empty arguments joined by single spaces. Programs that
  // rewrite their argument area (nginx, postgres) leave NUL padding at its end, which would
  // otherwise come out as trailing spaces.
  Result<std::string> CommandLine() const;
  // The last path element of the first argument (see BaseName); error when there is no
  // argument.
  Result<std::string> Executable() const;

  Result<ProcessStat> Stat() const;
  // Resident memory in bytes.
  Result<uint64_t> ResidentMemory() const;
  Result<ProcessTimes> Times() const;
  // When the process started, in seconds since the epoch.
  Result<double> StartTime() const;

  // 100 x resident memory / MemTotal.
  Result<float> MemoryPercent() const;
  // 100 x processor seconds used / seconds since the process started: the average over the
  // process's whole life, above 100 when it keeps several processors busy.
  Result<double> CPUPercent(std::chrono::system_clock::time_point now) const;

 private:
  std::shared_ptr<const ProcFS> fs_;
  int32_t pid_;
};

// Pure computations on readings, so a caller that already holds them reads nothing twice.
ProcessTimes TimesFromStat(const ProcessStat& stat, uint64_t clockTicks);
double StartTimeFromStat(const ProcessStat& stat, int64_t bootTime, uint64_t clockTicks);
float MemoryPercentOf(uint64_t residentBytes, uint64_t memTotal);
double CPUPercentOf(const ProcessTimes& times, double startTime,
                    std::chrono::system_clock::time_point now);

// Parsers of the files' contents, exposed for their tests. `path` only names the file in errors.
Result<char> ParseStatusState(std::string_view status, std::string_view path);
Result<uid_t> ParseStatusUid(std::string_view status, std::string_view path);
Result<ProcessStat> ParseStat(std::string_view stat, std::string_view path);
Result<uint64_t> ParseMemTotal(std::string_view meminfo, std::string_view path);
Result<int64_t> ParseBootTime(std::string_view stat, std::string_view path);
// The first argument of a cmdline content: the bytes before the first NUL; nothing when the
// content is empty.
std::optional<std::string_view> FirstArgument(std::string_view cmdline);
// The command line text of a cmdline content (see ProcessHandle::CommandLine).
std::string JoinArguments(std::string_view cmdline);
// The last element of a slash-separated path, trailing slashes ignored: "/usr/sbin/crond/" gives
// "crond". An empty path gives "." and a path of slashes only gives "/", as path tools answer.
std::string_view BaseName(std::string_view path);

// Bound on a whole-file read of the host's files under the proc and etc roots. The largest
// the kernel writes are a process's cmdline, which holds at most its argument area (6 MiB), and
// cpuinfo on hosts with thousands of processors (a few MiB). A root set to somewhere else, where
// a name may be a device or a runaway file, costs no more than this.
inline constexpr size_t kMaxHostFileBytes = size_t{16} << 20;
// The user database: some 100 bytes per user, room for hundreds of thousands of local users.
inline constexpr size_t kMaxUserDatabaseBytes = size_t{64} << 20;

// Reads a whole small file (the kernel's per-process files) with one open and as few reads as
// the kernel needs, into `out`, replacing its content and reusing its capacity. Errors:
// "open <path>: <reason>", "read <path>: <reason>", "read <path>: larger than <maxBytes> bytes"
// (see File::ReadAll).
Result<void> ReadSmallFile(const std::string& path, std::string& out, size_t maxBytes);

// pread(2), replaceable so that tests can make a kept descriptor fail.
using PreadCall = ssize_t (*)(int fd, void* buffer, size_t size, off_t offset);

// One of the kernel's files read again at every cycle through a descriptor kept open between
// readings. The kernel generates files such as stat, meminfo, loadavg, net/dev and diskstats
// afresh for each read that starts at offset 0, so keeping the descriptor saves the path walk,
// the open and the close of every reading, which cost as much as producing a small file. The
// descriptor (close-on-exec) is opened by the first read and closed with the object.
//
// A read that fails at the start of a reading on a descriptor kept from an earlier one closes
// it and opens the path once more: the file may have been replaced (a fixture tree, a proc root
// remounted), or the descriptor is otherwise stale. A failure in the middle of a reading closes
// the descriptor too, so the next reading starts from a fresh open, and is returned as it is:
// starting over would join two generations of the file. Errors: "open <path>: <reason>",
// "read <path>: <reason>".
//
// Not safe to share between threads: it belongs to the one reader that holds it. A copy names
// the same file but holds no descriptor of the original's; it opens its own when it reads.
class KeptFile {
 public:
  explicit KeptFile(std::string path, PreadCall pread = nullptr);
  KeptFile(const KeptFile& other) : path_(other.path_), pread_(other.pread_) {}
  KeptFile& operator=(const KeptFile& other) {
    if (this != &other) {
      path_ = other.path_;
      pread_ = other.pread_;
      file_.Close();
      onProc_.reset();
    }
    return *this;
  }
  KeptFile(KeptFile&&) = default;
  KeptFile& operator=(KeptFile&&) = default;

  const std::string& path() const { return path_; }
  bool is_open() const { return file_.is_open(); }

  // Up to `size` bytes at `offset`; 0 at the end of the file.
  Result<size_t> ReadAt(char* buffer, size_t size, off_t offset);

  // For the mount tables, which the kernel marks with a priority event at every mount and
  // unmount of the namespace: whether the content may differ from what was read on this
  // descriptor before. Only a kept descriptor on a proc file system answers no; a closed one,
  // and a file elsewhere (a fixture tree), which has no such event, always may.
  bool MayHaveChanged();

 private:
  Result<size_t> Pread(char* buffer, size_t size, off_t offset);

  std::string path_;
  PreadCall pread_;
  File file_;
  std::optional<bool> onProc_;  // whether file_ is on a proc file system, once asked
};

}  // namespace ostrel::platform

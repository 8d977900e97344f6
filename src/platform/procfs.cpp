/*
 * Turns the text of files under configurable proc and etc roots into typed figures, or into errors
 * that name the file. A question about a process goes from ProcessHandle through ReadPidFile,
 * which fills two thread-local buffers, to a parser working on views of them, and then to plain
 * arithmetic helpers. Those views hold only until the same thread reads again, so each method
 * parses or copies before it asks for another file. ProcFS keeps the boot time behind a mutex,
 * UserTable resolves owners from a passwd file, and KeptFile rereads one file through a descriptor
 * it holds open.
 */
#include "platform/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/file.h"

namespace ostrel::platform {

namespace {

// Succeeds only when the whole text is one number. from_chars stops at the first foreign
// character, so "2.5" ends early and fails the `end` test, and a value too large for T comes back
// as an error code. A minus sign passes only for signed types.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The value of the first line of a "Key:\tvalue" file (status, meminfo) that starts with `key`
// followed by a colon, with the blanks after the colon skipped.
std::optional<std::string_view> FieldValue(std::string_view content, std::string_view key) {
  size_t pos = 0;
  while (pos < content.size()) {
    size_t eol = content.find('\n', pos);
    if (eol == std::string_view::npos) eol = content.size();
    std::string_view line = content.substr(pos, eol - pos);
    // The strict size test makes the index valid, and the colon directly after the key keeps
    // "State" from matching a "StateX:" line.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      return line;
    }
    // When the last line has no newline, eol is the content's size, so this steps past it and ends
    // the loop.
    pos = eol + 1;
  }
  return std::nullopt;
}

// Fields separated by blanks: spaces in stat and meminfo, tabs in the id lines of status.
std::string_view NextField(std::string_view& rest) {
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  // A newline ends a field but is not skipped as a leading blank. Once a line is used up, every
  // further call returns an empty field instead of running into the next line; ParseStat detects a
  // short line this way.
  size_t end = rest.find_first_of(" \t\n");
  if (end == std::string_view::npos) end = rest.size();
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

double Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Every reading of a cycle goes through these two buffers, so scanning the command lines of a
// whole process list allocates nothing per process once they have grown to fit.
std::string& PathBuffer() {
  thread_local std::string buffer;
  return buffer;
}
std::string& ContentBuffer() {
  thread_local std::string buffer;
  return buffer;
}

// Reads <proc>/<pid>/<file> into the thread's content buffer.
Result<std::string_view> ReadPidFile(const ProcFS& fs, int32_t pid, std::string_view file) {
  // The returned view points into the content buffer, which the thread's next ReadPidFile,
  // MemTotal or BootTime overwrites. Copy whatever must live longer.
  std::string& path = PathBuffer();
  path.clear();
  fmt::format_to(std::back_inserter(path), "{}/{}/{}", fs.roots().Proc, pid, file);
  std::string& content = ContentBuffer();
  if (auto read = ReadSmallFile(path, content, kMaxHostFileBytes); !read)
    return std::unexpected(read.error());
  return std::string_view(content);
}

// Names the file of this thread's latest ReadPidFile, for error messages. MemTotal and BootTime
// build paths of their own and leave it alone.
std::string_view CurrentPath() {
  return PathBuffer();
}

}  // namespace

Result<void> ReadSmallFile(const std::string& path, std::string& out, size_t maxBytes) {
  Result<File> file = OpenForReading(path);
  if (!file) {
    // A caller that reuses its buffer must not find the previous file's content in it after a
    // failed open.
    out.clear();
    return std::unexpected(file.error());
  }
  return file->ReadAllInto(out, maxBytes);
}

// Nothing is opened here, so a path that does not exist shows up only as an error of the first
// ReadAt.
KeptFile::KeptFile(std::string path, PreadCall pread)
    : path_(std::move(path)), pread_(pread != nullptr ? pread : ::pread) {}

// Retries a call interrupted by a signal. Any other failure closes the descriptor, and ReadAt
// depends on that: its second attempt opens the path again only because it finds file_ closed.
Result<size_t> KeptFile::Pread(char* buffer, size_t size, off_t offset) {
  for (;;) {
    const ssize_t n = pread_(file_.fd(), buffer, size, offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) {
      // Saved before Close, which may change errno.
      const int err = errno;
      file_.Close();
      return SysFail("read", path_, err);
    }
  }
}

Result<size_t> KeptFile::ReadAt(char* buffer, size_t size, off_t offset) {
  // Noted before the open below, after which a kept descriptor and a new one look the same.
  const bool kept = file_.is_open();
  if (!kept) {
    Result<File> opened = OpenForReading(path_);
    if (!opened) return std::unexpected(opened.error());
    file_ = std::move(*opened);
    // The cached answer belonged to the previous descriptor; the path may now lead to another file
    // system.
    onProc_.reset();
  }
  auto n = Pread(buffer, size, offset);
  // Success, a failure on a descriptor just opened and a failure past offset 0 are all final.
  // Otherwise Pread has closed the descriptor, so the call below sees `kept` as false and cannot
  // recurse again.
  if (n || !kept || offset != 0) return n;
  // Once more on a descriptor of its own.
  return ReadAt(buffer, size, offset);
}

bool KeptFile::MayHaveChanged() {
  if (!file_.is_open()) return true;
  // Asked once per descriptor. If fstatfs fails the answer is false, so the caller is told to read
  // again and misses no change.
  if (!onProc_) {
    struct statfs fs {};
    onProc_ = ::fstatfs(file_.fd(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  }
  if (!*onProc_) return true;
  // The event is the kernel's count of mount changes, compared with the one this descriptor
  // last saw; the poll itself takes the new count, so each change is answered once.
  pollfd p{.fd = file_.fd(), .events = POLLPRI, .revents = 0};
  // The zero timeout makes this a query that never waits. A failed poll counts as a change: an
  // unneeded reading costs less than a missed mount.
  if (::poll(&p, 1, 0) < 0) return true;
  return (p.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
}

// ---------------------------------------------------------------------------------------------
// Parsers

Result<char> ParseStatusState(std::string_view status, std::string_view path) {
  auto value = FieldValue(status, "State");
  // A State line with nothing after its blanks is reported like a missing one, and front() below
  // needs at least one character.
  if (!value || value->empty()) return Failf("parse {}: no State line", path);
  return value->front();
}

Result<uid_t> ParseStatusUid(std::string_view status, std::string_view path) {
  auto value = FieldValue(status, "Uid");
  if (!value) return Failf("parse {}: no Uid line", path);
  std::string_view rest = *value;
  uid_t uid = 0;
  // The line holds several ids, and the first is the real one: "1000 0 0 0" gives 1000. An empty
  // value yields an empty field, which ParseNumber refuses.
  if (!ParseNumber(NextField(rest), uid)) return Failf("parse {}: bad Uid line", path);
  return uid;
}

// Walks the line once from left to right. Fields of no interest are still taken by NextField and
// dropped in the default case, because a field is known only by its position.
Result<ProcessStat> ParseStat(std::string_view stat, std::string_view path) {
  // The command name in parentheses may itself hold spaces and parentheses; the fields after it
  // start after the last closing one.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return Failf("parse {}: no command name", path);
  std::string_view rest = stat.substr(close + 1);

  // Field numbers as in proc(5); the state is field 3, the first after the name.
  ProcessStat out;
  auto bad = [&](int field) { return Failf("parse {}: bad field {}", path, field); };
  for (int field = 3; field <= 42; ++field) {
    std::string_view text = NextField(rest);
    // The break here leaves the loop, as the switch has not been entered yet, and BlkioTicks keeps
    // its default of 0. For an earlier field the message gives the number found: a line ending
    // after field 22 fails at field 23 and reports 22.
    if (text.empty()) {
      // delayacct_blkio_ticks (42) is the only field some old kernels leave out.
      if (field == 42) break;
      return Failf("parse {}: {} fields, want at least 41", path, field - 1);
    }
    switch (field) {
      case 3:
        if (text.size() != 1) return bad(field);
        out.State = text.front();
        break;
      case 14:
        if (!ParseNumber(text, out.UserTicks)) return bad(field);
        break;
      case 15:
        if (!ParseNumber(text, out.SystemTicks)) return bad(field);
        break;
      case 22:
        if (!ParseNumber(text, out.StartTicks)) return bad(field);
        break;
      case 24:
        // The target is unsigned, so a negative count such as "-40" is an error and does not wrap
        // to a huge one.
        if (!ParseNumber(text, out.RSSPages)) return bad(field);
        break;
      case 42:
        if (!ParseNumber(text, out.BlkioTicks)) return bad(field);
        break;
      default:
        break;
    }
  }
  return out;
}

Result<uint64_t> ParseMemTotal(std::string_view meminfo, std::string_view path) {
  auto value = FieldValue(meminfo, "MemTotal");
  if (!value) return Failf("parse {}: no MemTotal line", path);
  std::string_view rest = *value;
  uint64_t kib = 0;
  if (!ParseNumber(NextField(rest), kib)) return Failf("parse {}: bad MemTotal line", path);
  std::string_view unit = NextField(rest);
  if (unit.empty()) return kib;  // a bare count is in bytes
  if (unit != "kB") return Failf("parse {}: bad MemTotal unit {}", path, unit);
  // Only a value marked kB gets here: "2 kB" becomes 2048, while a bare "2048" was returned above
  // unchanged.
  return kib * 1024;
}

Result<int64_t> ParseBootTime(std::string_view stat, std::string_view path) {
  size_t pos = 0;
  while (pos < stat.size()) {
    size_t eol = stat.find('\n', pos);
    if (eol == std::string_view::npos) eol = stat.size();
    std::string_view line = stat.substr(pos, eol - pos);
    // This file puts a blank, not a colon, after its keys, so FieldValue does not fit. Matching
    // the blank as well keeps out longer keys, and "xbtime 5" fails because the match starts at
    // the line's first character.
    if (line.starts_with("btime ")) {
      line.remove_prefix(6);
      int64_t btime = 0;
      if (!ParseNumber(NextField(line), btime)) return Failf("parse {}: bad btime line", path);
      return btime;
    }
    pos = eol + 1;
  }
  return Failf("parse {}: no btime line", path);
}

std::optional<std::string_view> FirstArgument(std::string_view cmdline) {
  if (cmdline.empty()) return std::nullopt;
  // Without a NUL, find gives npos and substr returns the whole content. Content that begins with
  // a NUL gives an empty first argument, which is not the same as none.
  return cmdline.substr(0, cmdline.find('\0'));
}

std::string JoinArguments(std::string_view cmdline) {
  std::string out;
  // The result is never longer than the input, since each space stands in for at least one NUL.
  // One allocation is enough.
  out.reserve(cmdline.size());
  size_t pos = 0;
  while (pos < cmdline.size()) {
    size_t end = cmdline.find('\0', pos);
    if (end == std::string_view::npos) end = cmdline.size();
    // Two NULs in a row give end == pos. For "a\0\0b", "a" is appended, position 2 is skipped as
    // empty, and "b" follows after one space: "a b".
    if (end > pos) {
      if (!out.empty()) out.push_back(' ');
      out.append(cmdline.substr(pos, end - pos));
    }
    pos = end + 1;
  }
  return out;
}

std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Stripping stops at one character, so "///" arrives here as "/". Without this return, the text
  // after its last slash would be empty.
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Ticks divided by ticks per second: 3000 at a rate of 100 gives 30 s. clockTicks must not be 0,
// which the ProcFS constructor ensures for its own rate.
ProcessTimes TimesFromStat(const ProcessStat& stat, uint64_t clockTicks) {
  const double ticks = static_cast<double>(clockTicks);
  return {.User = static_cast<double>(stat.UserTicks) / ticks,
          .System = static_cast<double>(stat.SystemTicks) / ticks,
          .Iowait = static_cast<double>(stat.BlkioTicks) / ticks};
}

// The kernel counts the start from boot, so 50000 ticks at 100 per second put it 500 s after
// bootTime.
double StartTimeFromStat(const ProcessStat& stat, int64_t bootTime, uint64_t clockTicks) {
  return static_cast<double>(bootTime) +
         static_cast<double>(stat.StartTicks) / static_cast<double>(clockTicks);
}

// Computed in double and narrowed only at the end. memTotal must not be 0; ProcFS::MemTotal
// returns an error in that case.
float MemoryPercentOf(uint64_t residentBytes, uint64_t memTotal) {
  return static_cast<float>(100.0 * static_cast<double>(residentBytes) /
                            static_cast<double>(memTotal));
}

double CPUPercentOf(const ProcessTimes& times, double startTime,
                    std::chrono::system_clock::time_point now) {
  const double elapsed = Seconds(now) - startTime;
  // A process that has just started, or a clock set back, can give zero or negative elapsed time,
  // which would otherwise yield an infinite or negative percentage.
  if (elapsed <= 0) return 0;
  return 100 * times.Total() / elapsed;
}

// ---------------------------------------------------------------------------------------------
// ProcFS

ProcFS::ProcFS(HostRoots roots)
    : ProcFS(std::move(roots), static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)),
             static_cast<uint64_t>(::sysconf(_SC_CLK_TCK))) {}

// A tick rate of 0 becomes 100 because the time helpers divide by it. The page size is only
// multiplied by and is kept as given.
ProcFS::ProcFS(HostRoots roots, uint64_t pageSize, uint64_t clockTicks)
    : roots_(std::move(roots)),
      pageSize_(pageSize),
      clockTicks_(clockTicks > 0 ? clockTicks : 100) {}

std::string ProcFS::PidPath(int32_t pid, std::string_view file) const {
  return fmt::format("{}/{}/{}", roots_.Proc, pid, file);
}

Result<std::vector<int32_t>> ProcFS::Pids() const {
  KeptDirectory proc(roots_.Proc);
  std::vector<int32_t> pids;
  auto listed = proc.List([&](const dirent& entry, int dirFd) {
    std::string_view name = entry.d_name;
    int32_t pid = 0;
    // The digit test comes first because from_chars would accept "-5" for a signed type.
    // ParseNumber then refuses names such as "1a" and numbers beyond int32_t. isdigit needs the
    // cast, as a negative char is outside its domain.
    if (!std::isdigit(static_cast<unsigned char>(name.front())) || !ParseNumber(name, pid)) {
      return;
    }
    if (entry.d_type != DT_DIR) {
      // Some file systems (a fixture tree on overlayfs, say) do not fill in the type.
      if (entry.d_type != DT_UNKNOWN) return;
      struct stat st {};
      // Resolved against the directory being listed. A process that has exited since its entry was
      // read fails here and is just left out.
      if (::fstatat(dirFd, entry.d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) return;
    }
    pids.push_back(pid);
  });
  if (!listed) return std::unexpected(listed.error());
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool ProcFS::Exists(int32_t pid) const {
  if (pid <= 0) return false;
  struct stat st {};
  // Any failure of stat counts as absent, and the answer holds only for this moment: the process
  // may exit before its files are read.
  return ::stat(fmt::format("{}/{}", roots_.Proc, pid).c_str(), &st) == 0;
}

Result<uint64_t> ProcFS::MemTotal() const {
  std::string path = roots_.Proc + "/meminfo";
  std::string& content = ContentBuffer();
  if (auto read = ReadSmallFile(path, content, kMaxHostFileBytes); !read)
    return std::unexpected(read.error());
  auto total = ParseMemTotal(content, path);
  // Refused here because MemoryPercentOf divides by this value.
  if (total && *total == 0) return Failf("parse {}: MemTotal is 0", path);
  return total;
}

Result<int64_t> ProcFS::BootTime() const {
  {
    // The lock covers only the look at bootTime_, so a slow read of the file never blocks other
    // threads.
    std::lock_guard lock(bootMu_);
    if (bootTime_) return *bootTime_;
  }
  // Read without the lock: two first callers may both read it, and find the same value.
  std::string path = roots_.Proc + "/stat";
  std::string& content = ContentBuffer();
  if (auto read = ReadSmallFile(path, content, kMaxHostFileBytes); !read)
    return std::unexpected(read.error());
  auto btime = ParseBootTime(content, path);
  // Only a success is stored; after an error bootTime_ stays empty and the next call reads the
  // file again.
  if (btime) {
    std::lock_guard lock(bootMu_);
    bootTime_ = *btime;
  }
  return btime;
}

// ---------------------------------------------------------------------------------------------
// UserTable

UserTable::UserTable(const HostRoots& roots)
    : askSystem_(std::filesystem::path(roots.Etc).lexically_normal() == "/etc" ||
                 std::filesystem::path(roots.Etc).lexically_normal() == "/etc/") {
  // askSystem_ compares normalised text, so "/etc/" and "/etc/." both count as the system's own
  // directory, but symbolic links are not followed. The content goes to a local string, as it may
  // be far larger than what the thread's shared buffer holds.
  std::string content;
  // An unreadable passwd file is no error: the table stays empty, and Lookup then has only the
  // system to ask, if it may.
  if (!ReadSmallFile(roots.Etc + "/passwd", content, kMaxUserDatabaseBytes)) return;
  std::string_view rest = content;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    // name:password:uid:gid:gecos:home:shell. Comments and the "+"/"-" lines of NIS
    // compatibility mode name no local user.
    if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') {
      continue;
    }
    size_t c1 = line.find(':');
    if (c1 == std::string_view::npos || c1 == 0) continue;
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    size_t c3 = line.find(':', c2 + 1);
    if (c3 == std::string_view::npos) continue;
    uid_t uid = 0;
    // The uid stands between the second and third colons: in "old:x:7:7::/:/bin/sh" those are at 5
    // and 7, which leaves "7". A line that does not parse is skipped without ending the scan.
    if (!ParseNumber(line.substr(c2 + 1, c3 - c2 - 1), uid)) continue;
    names_.try_emplace(uid, line.substr(0, c1));  // the first entry wins, as getpwuid answers
  }
}

std::optional<std::string> UserTable::Lookup(uid_t uid) const {
  if (auto it = names_.find(uid); it != names_.end()) return it->second;
  if (!askSystem_) return std::nullopt;
  // An entry here may hold an empty optional, meaning the system was asked and gave no name. It is
  // returned as it is, without asking again.
  if (auto it = asked_.find(uid); it != asked_.end()) return it->second;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
  std::optional<std::string> answer;
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer is too small for the entry. It doubles until it holds 1 MiB, six
    // times from 16384 bytes, after which ERANGE counts as no answer.
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // pw_name points into `buffer`, so the name is copied before the buffer goes away.
    if (err == 0 && found != nullptr) answer = found->pw_name;
    break;
  }
  asked_.emplace(uid, answer);
  return answer;
}

// ---------------------------------------------------------------------------------------------
// ProcessHandle

Result<char> ProcessHandle::State() const {
  // The kernel writes the same letter into stat as into the "State:" line of status, and stat
  // costs a fraction of status to produce (status formats some fifty lines, signal masks and
  // capability sets among them). The host-wide counter asks every process each cycle.
  auto stat = Stat();
  if (!stat) return std::unexpected(stat.error());
  return stat->State;
}

Result<uid_t> ProcessHandle::Uid() const {
  auto content = ReadPidFile(*fs_, pid_, "status");
  if (!content) return std::unexpected(content.error());
  return ParseStatusUid(*content, CurrentPath());
}

// Reads and parses the whole passwd file for this one answer. For many processes, build one
// UserTable and use the other overload.
Result<std::string> ProcessHandle::Username() const {
  return Username(UserTable(fs_->roots()));
}

Result<std::string> ProcessHandle::Username(const UserTable& users) const {
  auto uid = Uid();
  if (!uid) return std::unexpected(uid.error());
  auto name = users.Lookup(*uid);
  if (!name) return Failf("user: unknown userid {}", *uid);
  return std::move(*name);
}

Result<std::vector<std::string>> ProcessHandle::Arguments() const {
  auto content = ReadPidFile(*fs_, pid_, "cmdline");
  if (!content) return std::unexpected(content.error());
  std::string_view rest = *content;
  std::vector<std::string> args;
  if (rest.empty()) return args;
  // Each argument ends with a NUL, so without this "a\0b\0" would give a third, empty argument.
  // Only one is dropped: "a\0\0" still gives "a" and "".
  if (rest.back() == '\0') rest.remove_suffix(1);
  for (;;) {
    size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    // Must come before the step past the NUL: npos + 1 wraps to 0, and the loop would never end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

Result<std::string> ProcessHandle::CommandLineBytes() const {
  auto content = ReadPidFile(*fs_, pid_, "cmdline");
  if (!content) return std::unexpected(content.error());
  return std::string(*content);
}

Result<std::string> ProcessHandle::CommandLine() const {
  auto content = ReadPidFile(*fs_, pid_, "cmdline");
  if (!content) return std::unexpected(content.error());
  return JoinArguments(*content);
}

Result<std::string> ProcessHandle::Executable() const {
  auto content = ReadPidFile(*fs_, pid_, "cmdline");
  if (!content) return std::unexpected(content.error());
  auto first = FirstArgument(*content);
  if (!first) return Failf("process {} has no arguments", pid_);
  // An empty first argument is not an error: BaseName turns it into ".".
  return std::string(BaseName(*first));
}

Result<ProcessStat> ProcessHandle::Stat() const {
  auto content = ReadPidFile(*fs_, pid_, "stat");
  if (!content) return std::unexpected(content.error());
  return ParseStat(*content, CurrentPath());
}

Result<uint64_t> ProcessHandle::ResidentMemory() const {
  auto stat = Stat();
  if (!stat) return std::unexpected(stat.error());
  // Pages to bytes: 2560 pages of 4096 bytes are 10485760 bytes, or 10 MiB.
  return stat->RSSPages * fs_->pageSize();
}

Result<ProcessTimes> ProcessHandle::Times() const {
  auto stat = Stat();
  if (!stat) return std::unexpected(stat.error());
  return TimesFromStat(*stat, fs_->clockTicks());
}

Result<double> ProcessHandle::StartTime() const {
  auto stat = Stat();
  if (!stat) return std::unexpected(stat.error());
  // May overwrite the thread's content buffer. `stat` already holds plain numbers by then, so the
  // order does no harm.
  auto boot = fs_->BootTime();
  if (!boot) return std::unexpected(boot.error());
  return StartTimeFromStat(*stat, *boot, fs_->clockTicks());
}

Result<float> ProcessHandle::MemoryPercent() const {
  auto rss = ResidentMemory();
  if (!rss) return std::unexpected(rss.error());
  auto total = fs_->MemTotal();
  if (!total) return std::unexpected(total.error());
  return MemoryPercentOf(*rss, *total);
}

Result<double> ProcessHandle::CPUPercent(std::chrono::system_clock::time_point now) const {
  // One reading supplies both the ticks used and the start time, so the two belong to the same
  // process at the same moment.
  auto stat = Stat();
  if (!stat) return std::unexpected(stat.error());
  auto boot = fs_->BootTime();
  if (!boot) return std::unexpected(boot.error());
  return CPUPercentOf(TimesFromStat(*stat, fs_->clockTicks()),
                      StartTimeFromStat(*stat, *boot, fs_->clockTicks()), now);
}

}  // namespace ostrel::platform

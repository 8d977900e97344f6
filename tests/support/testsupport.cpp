/*
 * Gives tests scratch directories, whole-file reads and writes, and a way to run a program to its
 * end with its output captured. Run does the central work: it prepares arguments and environment,
 * forks, feeds standard input, and drains both output pipes under a deadline before it collects
 * the status. RunAgent and TestFixture::Run are thin layers over it. Locations of the programs and
 * fixtures come from environment variables.
 */
#include "support/testsupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace ostrel {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ErrorKind. A value outside the listed ones is printed as its number.
void PrintTo(ErrorKind kind, std::ostream* os) {
  switch (kind) {
    case ErrorKind::kNone:
      *os << "kNone";
      return;
    case ErrorKind::kUnknownAuthority:
      *os << "kUnknownAuthority";
      return;
    case ErrorKind::kNoHostname:
      *os << "kNoHostname";
      return;
  }
  *os << "ErrorKind(" << static_cast<int>(kind) << ")";
}

}  // namespace ostrel

namespace ostrel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ostrel-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable buffer; the string then holds the real
  // path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable before removing.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // The iterator enters a directory on the increment that follows, so the rights have to be
    // added before that step.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The error_code form keeps the destructor from throwing.
  fs::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  // In one read sized from the file where it has a size (a stream buffer's 8 KB steps take
  // seconds on an executable under the sanitizers); /proc files report 0 and are read in steps.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  std::string content;
  if (!ec && size > 0) {
    content.resize(size);
    f.read(content.data(), static_cast<std::streamsize>(size));
    content.resize(static_cast<size_t>(f.gcount()));
    // A short read means the file ended early. After a full one, the code below picks up anything
    // appended since the size was taken.
    if (f.gcount() < static_cast<std::streamsize>(size)) return content;
  }
  std::stringstream rest;
  rest << f.rdbuf();
  return content + rest.str();
}

int OpenDescriptors(const std::string& path) {
  int count = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code linkEc;
    // The entries are links named by descriptor number, so a file opened twice counts twice.
    if (fs::read_symlink(it->path(), linkEc) == path) ++count;
  }
  return count;
}

ProcessResult Run(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the copies dup2 makes do
  // not carry the flag. If the child kept the write end of its own input, it would never see the
  // end of it.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // Drops the names to be set as well as those to be removed; the next loop adds back those with
    // a value. With A=0 and B=2 inherited, the options A="1" and B=nullopt leave just A=1.
    if (!options.env.contains(name)) envs.push_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value) envs.push_back(name + "=" + *value);
  }
  // These point into argv and envs, which must not change until the exec. They are filled before
  // the fork because allocating in the child can hang if another thread held the allocator's lock.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // 126 tells a bad working directory from 127, a failed exec. _exit skips the exit handlers and
    // stream buffers copied from the test process.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execvpe(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // While the parent held these write ends, its reads would never report the end of the output and
  // the loop below would not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!options.stdin_data.empty()) {
    // Small inputs only: the pipe buffer holds them without a reader.
    (void)!write(in[1], options.stdin_data.data(), options.stdin_data.size());
  }
  // Gives the child the end of its input, also when there was no data.
  close(in[1]);

  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // Past the deadline the child is killed once, and the loop goes on until both pipes close, so
    // output written before the kill is kept. A child ended this way reports 128 + 9 = 137.
    if (left <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (poll(fds, 2, left > 0 ? static_cast<int>(left) : 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        // A hang-up can arrive with data still in the pipe, so a stream is finished when read
        // returns 0, not at POLLHUP. Its descriptor then becomes -1, which poll skips.
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

std::string AgentBinary() {
  const char* bin = std::getenv("OSTREL_AGENT_BIN");
  if (bin == nullptr || *bin == '\0') throw std::runtime_error("OSTREL_AGENT_BIN is not set");
  return bin;
}

std::string SourceRoot() {
  // An empty variable counts as unset.
  if (const char* root = std::getenv("OSTREL_SOURCE_DIR"); root != nullptr && *root != '\0') {
    return root;
  }
  return OSTREL_SOURCE_ROOT;
}

ProcessResult RunAgent(const std::vector<std::string>& args, const ProcessOptions& options) {
  std::vector<std::string> argv{AgentBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, options);
}

std::string TestFixture::Read(std::string_view file) const {
  std::ifstream f(dir + "/" + std::string(file), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool TestFixture::Run(std::string_view action) const {
  const ProcessResult r =
      testing::Run({script, std::string(action), dir}, {.timeout_seconds = 120});
  // EXPECT rather than ASSERT, which needs a function returning void; the caller decides from the
  // result whether to go on.
  EXPECT_EQ(r.status, 0) << script << " " << action << ": " << r.out << r.err;
  return r.status == 0;
}

TestFixture Fixture(std::string_view name) {
  std::string var = "OSTREL_";
  // toupper is undefined for negative values, hence the cast. The name "web" leads to
  // OSTREL_WEB_DIR and OSTREL_WEB_SCRIPT.
  for (char c : name) var += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const char* dir = std::getenv((var + "_DIR").c_str());
  const char* script = std::getenv((var + "_SCRIPT").c_str());
  // One missing variable empties both fields, so ready() is false.
  if (dir == nullptr || script == nullptr) return {};
  return {dir, script};
}

}  // namespace ostrel::testing

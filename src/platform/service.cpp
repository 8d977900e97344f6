/*
 * Detects which init system manages a host, writes and removes the matching service definition
 * under a configurable root, and wraps start and stop callbacks around a wait for signals.
 * NewService settles the init system once; Install and Uninstall then branch on it. Paths come in
 * two forms: host paths go into file contents and link targets, while their JoinRoot form is used
 * for disk access. Definitions are templates filled by Expand, with helpers that quote words for
 * systemd or the shell. Manager commands go through the environment's RunCommand when it is set,
 * otherwise through RunProgram.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/file.h"
#include "platform/quote.h"

extern char** environ;

namespace ostrel::platform {

namespace fs = std::filesystem;

namespace {

std::string ErrnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Host paths begin with a slash, so trailing ones are cut from the root: "/tmp/x/" and "/etc/init"
// give "/tmp/x/etc/init". A root of "/" shrinks to nothing and leaves the host path unchanged, as
// does an empty root.
std::string JoinRoot(const std::string& root, const std::string& host_path) {
  std::string prefix = root;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + host_path;
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  // Text that is empty or all blanks has nothing to keep; leaving here keeps npos out of the
  // length arithmetic below.
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return std::string(s.substr(begin, end - begin + 1));
}

// The name of the process a pid runs (<proc>/<pid>/comm): at most 16 bytes, so a page is ample.
constexpr size_t kMaxCommBytes = 4096;

// Reads a whole small file; nullopt when it cannot be read (absent, unreadable, a directory,
// larger than `maxBytes`).
std::optional<std::string> ReadSmall(const std::string& path, size_t maxBytes) {
  Result<std::string> content = ReadWholeFile(path, maxBytes);
  if (!content) return std::nullopt;
  return std::move(*content);
}

bool Exists(const std::string& path) {
  // Passing an error code selects the overload that does not throw. A failed lookup counts as
  // absent, and WriteNewFile's exclusive open still refuses a name that is taken.
  std::error_code ec;
  // A dangling symbolic link still occupies the name, so it counts.
  return fs::exists(fs::symlink_status(path, ec));
}

// Fills a template in one pass, so that a value which happens to contain a key is left alone.
std::string Expand(std::string_view text,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  // Moves from one '@' to the next and never rescans what it has written. With "@NAME@" set to
  // "a", the text "x @NAME@ y" yields "x ", then "a", and goes on at " y". Keys are tried in list
  // order, and their closing '@' keeps "@NAME@" from matching the start of "@NAME_WORD@".
  std::string out;
  out.reserve(text.size() + 256);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = text.find('@', pos);
    if (at == std::string_view::npos) break;
    bool replaced = false;
    for (const auto& [key, value] : values) {
      if (text.substr(at, key.size()) == key) {
        out.append(text.substr(pos, at - pos));
        out.append(value);
        pos = at + key.size();
        replaced = true;
        break;
      }
    }
    // An '@' that starts no key is plain text. It is copied with what precedes it and the search
    // resumes one character later, so the loop always advances.
    if (!replaced) {
      out.append(text.substr(pos, at + 1 - pos));
      pos = at + 1;
    }
  }
  out.append(text.substr(pos));
  return out;
}

// systemd splits ExecStart and reads ConditionFileIsExecutable at white space; \x20 is its
// C-style escape for a space that belongs to the path.
std::string SystemdPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == ' ') {
      out += "\\x20";
    } else {
      out += c;
    }
  }
  return out;
}

// Double quotes keep blanks from splitting the argument and keep an empty one in its place. The
// argument say "hi" becomes "say \"hi\"".
std::string SystemdArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A word for /bin/sh in double quotes: only \ $ ` and " keep a meaning there.
std::string ShellQuoted(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '$' || c == '`' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A word for /bin/sh left bare when that is safe (user names nearly always are), single-quoted
// otherwise.
std::string ShellWord(std::string_view word) {
  // An empty word must be quoted as well, because left bare it would vanish from the command line.
  bool plain = !word.empty();
  for (char c : word) {
    // The cast matters for bytes above 127: as negative char values they would be undefined input
    // for isalnum.
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("_.-@%+=:,/").find(c) == std::string_view::npos) {
      plain = false;
    }
  }
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Single quotes allow no escape inside, so the string is closed, an escaped quote added and
      // a new string opened: o'brien becomes 'o'\''brien'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string ShellCommand(const ServiceConfig& config) {
  std::string command = ShellQuoted(config.Executable);
  for (const auto& arg : config.Arguments) command.append(" ").append(ShellQuoted(arg));
  return command;
}

std::string SystemdUnitPath(const ServiceConfig& c) {
  return "/etc/systemd/system/" + c.Name + ".service";
}
std::string UpstartJobPath(const ServiceConfig& c) {
  return "/etc/init/" + c.Name + ".conf";
}
std::string InitScriptPath(const ServiceConfig& c) {
  return "/etc/init.d/" + c.Name;
}
std::string SysconfigPath(const ServiceConfig& c) {
  return "/etc/sysconfig/" + c.Name;
}

// setuid arrived in upstart 1.4; older versions run the job as root, so the job switches user
// with sudo instead.
std::string UpstartJob(const ServiceConfig& c, bool has_setuid) {
  std::string setuid;
  std::string sudo;
  // At most one of the two strings is filled and the other placeholder expands to nothing. Without
  // a user name both stay empty.
  if (!c.UserName.empty()) {
    if (has_setuid) {
      // The placeholder stands directly before "respawn" in the template, so the value brings its
      // own line end and blank line.
      setuid = "setuid " + c.UserName + "\n\n";
    } else {
      // -E asks sudo to keep the environment, which by then holds the variables exported from the
      // sysconfig file. The last blank is needed because the template joins this prefix directly
      // to the command.
      sudo = "sudo -E -u " + ShellWord(c.UserName) + " ";
    }
  }
  // Between set -a and set +a the shell exports what the sysconfig file assigns, so the program
  // receives it; the test in front makes the file optional. exec replaces the shell, so that
  // upstart follows the command itself and not a shell around it.
  return Expand(R"(# @DESCRIPTION@

description "@DISPLAY_NAME@"

start on filesystem or runlevel [2345]
stop on runlevel [!2345]

@SETUID@respawn
respawn limit 10 5
umask 022

console none

pre-start script
    # A removed or broken executable would only respawn in vain.
    test -x @EXECUTABLE@ || { stop; exit 0; }
end script

script
    if [ -f @SYSCONFIG@ ]; then
        set -a
        . @SYSCONFIG@
        set +a
    fi
    exec @SUDO@@COMMAND@
end script
)",
                {{"@DESCRIPTION@", c.Description},
                 {"@DISPLAY_NAME@", c.DisplayName},
                 {"@SETUID@", setuid},
                 {"@EXECUTABLE@", ShellQuoted(c.Executable)},
                 {"@SYSCONFIG@", ShellQuoted(SysconfigPath(c))},
                 {"@SUDO@", sudo},
                 {"@COMMAND@", ShellCommand(c)}});
}

// The service runs as root under System V: the script has no portable way to change user.
std::string InitScript(const ServiceConfig& c) {
  // The raw string needs the delimiter sh because the script itself contains a parenthesis
  // followed by a quote. kill -0 sends no signal but tests whether the pid can be signalled, so a
  // pid file left by an ended process does not count as running. do_stop waits up to ten
  // one-second rounds and keeps the pid file if the process remains. It returns 0 when nothing
  // runs, so restart also works from the stopped state.
  return Expand(R"sh(#!/bin/sh
# For RedHat and cousins:
# chkconfig: - 99 01
# description: @DESCRIPTION@
# processname: @EXECUTABLE_RAW@

### BEGIN INIT INFO
# Provides:          @NAME@
# Required-Start:    $local_fs $network $remote_fs $syslog
# Required-Stop:     $local_fs $network $remote_fs $syslog
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: @DISPLAY_NAME@
# Description:       @DESCRIPTION@
### END INIT INFO

name=@NAME_WORD@
pid_file=@PID_FILE@
stdout_log=@STDOUT_LOG@
stderr_log=@STDERR_LOG@

if [ -f @SYSCONFIG@ ]; then
    set -a
    . @SYSCONFIG@
    set +a
fi

is_running() {
    [ -f "$pid_file" ] && kill -0 "$(cat "$pid_file")" 2>/dev/null
}

do_start() {
    if is_running; then
        echo "Already started"
        return 0
    fi
    echo "Starting $name"
    @COMMAND@ >>"$stdout_log" 2>>"$stderr_log" &
    echo $! >"$pid_file"
    if ! is_running; then
        echo "Unable to start, see $stdout_log and $stderr_log"
        return 1
    fi
}

do_stop() {
    if ! is_running; then
        echo "Not running"
        rm -f "$pid_file"
        return 0
    fi
    printf 'Stopping %s..' "$name"
    kill "$(cat "$pid_file")"
    waited=0
    while is_running && [ "$waited" -lt 10 ]; do
        printf '.'
        sleep 1
        waited=$((waited + 1))
    done
    echo
    if is_running; then
        echo "Not stopped; may still be shutting down or shutdown may have failed"
        return 1
    fi
    echo "Stopped"
    rm -f "$pid_file"
}

case "$1" in
    start)
        do_start
        ;;
    stop)
        do_stop
        ;;
    restart)
        do_stop && do_start
        ;;
    status)
        if is_running; then
            echo "Running"
        else
            echo "Stopped"
            exit 3
        fi
        ;;
    *)
        echo "Usage: $0 {start|stop|restart|status}"
        exit 2
        ;;
esac
)sh",
                {{"@DESCRIPTION@", c.Description},
                 {"@EXECUTABLE_RAW@", c.Executable},
                 {"@NAME_WORD@", ShellWord(c.Name)},
                 {"@NAME@", c.Name},
                 {"@DISPLAY_NAME@", c.DisplayName},
                 {"@PID_FILE@", ShellQuoted("/var/run/" + c.Name + ".pid")},
                 {"@STDOUT_LOG@", ShellQuoted("/var/log/" + c.Name + ".log")},
                 {"@STDERR_LOG@", ShellQuoted("/var/log/" + c.Name + ".err")},
                 {"@SYSCONFIG@", ShellQuoted(SysconfigPath(c))},
                 {"@COMMAND@", ShellCommand(c)}});
}

// Creates a file that must not exist yet. The content is written under a private mode and the
// final mode is set only once it is complete, so that nobody runs or reads a half-written
// definition; a failed write removes the remains so a retry is not refused.
Result<void> WriteNewFile(const std::string& disk_path, const std::string& host_path,
                          const std::string& content, mode_t mode) {
  std::error_code ec;
  fs::path parent = fs::path(disk_path).parent_path();
  fs::create_directories(parent, ec);
  if (ec) return Failf("create directory {}: {}", parent.string(), ec.message());

  // O_EXCL joins the existence test and the creation in one step, so a file that appears after the
  // caller's own check is refused and not overwritten. A symbolic link under that name is refused
  // too.
  int fd = ::open(disk_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Failf("Init already exists: {}", host_path);
    return Failf("create {}: {}", disk_path, ErrnoText(errno));
  }
  // The error number arrives as an argument, taken before close and unlink run, because either
  // call may change errno.
  auto abandon = [&](std::string_view step, int err) {
    ::close(fd);
    ::unlink(disk_path.c_str());
    return Failf("{} {}: {}", step, disk_path, ErrnoText(err));
  };
  size_t done = 0;
  // write may accept fewer bytes than offered, so done advances by the accepted count. An
  // interrupted call is repeated from the same offset.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // fchmod is not subject to the umask. A mode given to open would be: under umask 077, a
  // requested 0644 would end as 0600.
  if (::fchmod(fd, mode) != 0) return abandon("chmod", errno);
  if (::fsync(fd) != 0) return abandon("write", errno);
  // close can report a delayed write error. The descriptor must not be closed a second time, so
  // this path unlinks the file itself and does not call abandon.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(disk_path.c_str());
    return Failf("write {}: {}", disk_path, ErrnoText(err));
  }
  return {};
}

// A missing file is an error, so Uninstall fails when the definition is not there.
Result<void> RemoveFile(const std::string& disk_path) {
  if (::unlink(disk_path.c_str()) != 0) {
    return Failf("remove {}: {}", disk_path, ErrnoText(errno));
  }
  return {};
}

// Run levels of the System V links: S50 starts the service in the multi-user levels, K02 stops
// it early when the host halts, goes single-user or reboots.
struct RcLink {
  std::string_view dir;
  std::string_view prefix;
};
// Install and uninstall both derive link names from this table: the first entry and the name "a"
// give /etc/rc2.d/S50a. After a changed prefix, an uninstall would no longer find links made with
// the old one.
constexpr std::array<RcLink, 7> kRcLinks{{{"/etc/rc2.d", "S50"},
                                          {"/etc/rc3.d", "S50"},
                                          {"/etc/rc4.d", "S50"},
                                          {"/etc/rc5.d", "S50"},
                                          {"/etc/rc0.d", "K02"},
                                          {"/etc/rc1.d", "K02"},
                                          {"/etc/rc6.d", "K02"}}};

}  // namespace

// The user line carries its own line end because its placeholder shares a line with Restart=. The
// dash before the sysconfig path tells systemd to accept a missing file.
std::string SystemdUnit(const ServiceConfig& c) {
  std::string exec_start = SystemdPath(c.Executable);
  for (const auto& arg : c.Arguments) exec_start.append(" ").append(SystemdArgument(arg));
  std::string user = c.UserName.empty() ? "" : "User=" + c.UserName + "\n";
  return Expand(R"([Unit]
Description=@DESCRIPTION@
ConditionFileIsExecutable=@EXECUTABLE@

[Service]
StartLimitInterval=5
StartLimitBurst=10
ExecStart=@EXEC_START@
@USER@Restart=always
RestartSec=120
EnvironmentFile=-@SYSCONFIG@

[Install]
WantedBy=multi-user.target
)",
                {{"@DESCRIPTION@", c.Description},
                 {"@EXECUTABLE@", SystemdPath(c.Executable)},
                 {"@EXEC_START@", exec_start},
                 {"@USER@", user},
                 {"@SYSCONFIG@", SysconfigPath(c)}});
}

std::string ExitText(const CommandResult& result) {
  if (result.StartError) return {};
  if (result.Signal != 0) {
    // sigdescr_np gives a null pointer for a number it does not know, and the number is then
    // spelled out. Lowering the first letter turns "Killed" into "signal: killed".
    const char* name = ::sigdescr_np(result.Signal);
    std::string text = name != nullptr ? name : "signal " + std::to_string(result.Signal);
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  if (result.ExitCode != 0) return "exit status " + std::to_string(result.ExitCode);
  return {};
}

CommandResult RunProgram(const std::string& name, const std::vector<std::string>& args) {
  CommandResult result;
  int out[2];
  // O_CLOEXEC keeps the original pipe ends out of the program; the copies that adddup2 places on
  // descriptors 1 and 2 stay open across exec.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    result.StartError = "pipe: " + ErrnoText(errno);
    return result;
  }

  std::vector<char*> argv;
  // The pointers borrow from name and args, which outlive the spawn call. The list must end with a
  // null pointer.
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);

  // The caller may be inside the run loop with SIGTERM and SIGINT blocked, or have handlers
  // installed; the program must start with neither.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set stored above take effect only through these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, name.c_str(), &actions, &attr, argv.data(), environ);
  // The parent also closes its write end of the pipe here; while it stayed open, the read loop
  // below would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    if (rc == ENOENT && name.find('/') == std::string::npos) {
      result.StartError = "exec: " + Quote(name) + ": executable file not found in $PATH";
    } else {
      result.StartError = "fork/exec " + name + ": " + ErrnoText(rc);
    }
    return result;
  }

  char buf[4096];
  // Output is drained before waitpid: waiting first could block forever once the program had
  // filled the pipe. End of file comes when the last writer is gone, so a background child that
  // inherited the output prolongs this loop.
  while (true) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      result.Output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      // The way the program ended is unknown here; -1 makes Succeeded() false.
      result.ExitCode = -1;
      return result;
    }
  }
  if (WIFSIGNALED(status)) {
    result.Signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    result.ExitCode = WEXITSTATUS(status);
  }
  return result;
}

std::optional<InitSystem> DetectInitSystem(const ServiceEnv& env) {
  std::error_code ec;
  if (fs::is_directory(JoinRoot(env.Root, "/run/systemd/system"), ec)) {
    return InitSystem::kSystemd;
  }
  // The whole trimmed name must match: "systemd\n" does, "systemd-journal" does not. An unreadable
  // file just moves detection on to the next test.
  if (auto comm = ReadSmall(JoinRoot(env.Root, "/proc/1/comm"), kMaxCommBytes);
      comm && TrimSpace(*comm) == "systemd") {
    return InitSystem::kSystemd;
  }
  if (Exists(JoinRoot(env.Root, "/sbin/upstart-udev-bridge"))) return InitSystem::kUpstart;
  if (Exists(JoinRoot(env.Root, "/sbin/initctl"))) {
    // Other init systems ship an initctl too; only upstart's names itself this way.
    auto run = env.RunCommand ? env.RunCommand : RunProgram;
    CommandResult version = run("initctl", {"--version"});
    // The printed name decides; the exit code is not consulted.
    if (!version.StartError && version.Output.find("initctl (upstart") != std::string::npos) {
      return InitSystem::kUpstart;
    }
  }
  return InitSystem::kSystemV;
}

Result<Service> NewService(ServiceConfig config, ServiceEnv env) {
  // Checked ahead of detection, so a refused configuration runs no command.
  if (config.Name.empty()) return Fail("Config.Name field is required.");
  std::optional<InitSystem> system = DetectInitSystem(env);
  if (!system) return Fail("No service system detected.");
  return Service(std::move(config), std::move(env), *system);
}

std::string Service::OnDisk(const std::string& host_path) const {
  return JoinRoot(env_.Root, host_path);
}

// A command that never started gives an error naming the program; one that ran and failed gives
// just its ExitText, such as "exit status 1". The collected output is in neither.
Result<void> Service::RunManagerCommand(const std::string& name,
                                        const std::vector<std::string>& args) {
  CommandResult result = env_.RunCommand ? env_.RunCommand(name, args) : RunProgram(name, args);
  if (result.StartError) return Failf("{} failed: {}", Quote(name), *result.StartError);
  if (!result.Succeeded()) return Fail(ExitText(result));
  return {};
}

// Asks initctl for its version ("initctl (upstart 1.12.1)"). When the answer cannot be had or
// read, the job falls back to sudo, which works with every version.
bool Service::UpstartSupportsSetuid() {
  CommandResult result = env_.RunCommand ? env_.RunCommand("initctl", {"--version"})
                                         : RunProgram("initctl", {"--version"});
  if (!result.Succeeded()) return false;
  constexpr std::string_view kMarker = "initctl (upstart ";
  size_t at = result.Output.find(kMarker);
  if (at == std::string::npos) return false;
  const char* p = result.Output.c_str() + at + kMarker.size();
  // Reads digits at p and moves p past them, or returns false when there are none. No digit is
  // taken once value has reached 100000, which keeps it within int, and the null character that
  // ends c_str() stops the scan at the end of the output.
  auto number = [&p](int& value) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)) && value < 100000) {
      value = value * 10 + (*p++ - '0');
    }
    return true;
  };
  int major = 0;
  int minor = 0;
  if (!number(major)) return false;
  if (*p == '.') {
    ++p;
    if (!number(minor)) return false;
  }
  // The parts compare as numbers: 1.12 passes because 12 is at least 4, 1.3 does not, and 2.0
  // passes on its major number alone. A version without a dot has minor 0.
  return major > 1 || (major == 1 && minor >= 4);
}

Result<void> Service::Install() {
  switch (system_) {
    case InitSystem::kSystemd:
      return InstallSystemd();
    case InitSystem::kUpstart:
      return InstallUpstart();
    case InitSystem::kSystemV:
      return InstallSystemV();
  }
  return Fail("No service system detected.");
}

Result<void> Service::Uninstall() {
  switch (system_) {
    case InitSystem::kSystemd:
      return UninstallSystemd();
    case InitSystem::kUpstart:
      return RemoveFile(OnDisk(UpstartJobPath(config_)));
    case InitSystem::kSystemV:
      return UninstallSystemV();
  }
  return Fail("No service system detected.");
}

// The unit must be on disk before systemctl can enable it. When a command fails the file stays,
// and a second Install then refuses until it is removed.
Result<void> Service::InstallSystemd() {
  std::string path = SystemdUnitPath(config_);
  if (Exists(OnDisk(path))) return Failf("Init already exists: {}", path);
  if (auto written = WriteNewFile(OnDisk(path), path, SystemdUnit(config_), 0644); !written) {
    return written;
  }
  if (auto enabled = RunManagerCommand("systemctl", {"enable", config_.Name + ".service"});
      !enabled) {
    return enabled;
  }
  return RunManagerCommand("systemctl", {"daemon-reload"});
}

Result<void> Service::UninstallSystemd() {
  // A failure here ends the uninstall, so the unit file is not deleted while the service may still
  // be registered.
  if (auto disabled = RunManagerCommand("systemctl", {"disable", config_.Name + ".service"});
      !disabled) {
    return disabled;
  }
  return RemoveFile(OnDisk(SystemdUnitPath(config_)));
}

Result<void> Service::InstallUpstart() {
  std::string path = UpstartJobPath(config_);
  if (Exists(OnDisk(path))) return Failf("Init already exists: {}", path);
  // Without a user the answer would change nothing, so the version command is not run.
  bool has_setuid = !config_.UserName.empty() && UpstartSupportsSetuid();
  return WriteNewFile(OnDisk(path), path, UpstartJob(config_, has_setuid), 0644);
}

Result<void> Service::InstallSystemV() {
  std::string path = InitScriptPath(config_);
  if (Exists(OnDisk(path))) return Failf("Init already exists: {}", path);
  if (auto written = WriteNewFile(OnDisk(path), path, InitScript(config_), 0755); !written) {
    return written;
  }
  for (const auto& link : kRcLinks) {
    std::string dir = OnDisk(std::string(link.dir));
    std::string name = dir + "/" + std::string(link.prefix) + config_.Name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Failf("create directory {}: {}", dir, ec.message());
    // A link left over from an earlier installation is replaced; anything else is not ours.
    if (fs::is_symlink(fs::symlink_status(name, ec))) fs::remove(name, ec);
    // The link names the host path, without the root. An existing name that is not a link makes
    // this call fail, which ends the installation with an error.
    fs::create_symlink(path, name, ec);
    if (ec) return Failf("symlink {}: {}", name, ec.message());
  }
  return {};
}

Result<void> Service::UninstallSystemV() {
  std::string path = InitScriptPath(config_);
  for (const auto& link : kRcLinks) {
    std::string name =
        OnDisk(std::string(link.dir)) + "/" + std::string(link.prefix) + config_.Name;
    std::error_code ec;
    // Only links that point at this script: a name clash with someone else's file is left be.
    if (fs::is_symlink(fs::symlink_status(name, ec)) && fs::read_symlink(name, ec) == path && !ec) {
      fs::remove(name, ec);
      if (ec) return Failf("remove {}: {}", name, ec.message());
    }
  }
  // The script goes last: after a failure on a link, Uninstall can be repeated, since links
  // already gone are skipped.
  return RemoveFile(OnDisk(path));
}

Result<void> Service::Run(const std::function<Result<void>()>& start,
                          const std::function<Result<void>()>& stop) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t previous;
  // Blocked signals stay pending instead of ending the process, and sigwait needs them blocked.
  // The caller's mask is saved for finish.
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);

  auto finish = [&](Result<void> result) {
    // Take any signal that came in after the first, so that unblocking does not kill the
    // process now that it has stopped in order.
    timespec no_wait{};
    // With a zero timeout the call polls: it returns a signal number while one is pending and
    // fails with EAGAIN once none is left, which ends the loop.
    while (sigtimedwait(&stop_signals, nullptr, &no_wait) > 0 || errno == EINTR) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
  };

  // A failed start also leaves through finish, so the mask is restored on this path too.
  if (auto started = start(); !started) return finish(started);

  int signal = 0;
  // A signal that became pending during start() is taken at once, so it is not lost.
  while (sigwait(&stop_signals, &signal) != 0) {
  }
  // stop() is evaluated before finish is entered, hence while both signals are still blocked.
  return finish(stop());
}

}  // namespace ostrel::platform

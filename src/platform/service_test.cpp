/*
 * Tests detection, installation, program runs and the run loop, with scratch directories standing
 * in for the host. TempDir supplies the root, LookLike gives it the traces of a manager, and
 * FakeCommands answers and records manager commands; NewService joins them, and the tests compare
 * files, modes, error texts and recorded calls. Expected definitions are complete texts, so a
 * change to a template must be repeated here. The generated shell code is also handed to real
 * shells, and the run loop gets real signals within the test process.
 */
#include "platform/service.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::ReadFile;
using ostrel::testing::TempDir;
using ostrel::testing::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The expected definitions below repeat this sentence word for word, so they must change together.
constexpr char kDescription[] =
    "The Ostrel Agent collects metrics and sends them to the Ostrel Cloud Platform";

// The braces fill ServiceConfig by position: name, display name, description, user, executable,
// arguments. Reordering the fields in the struct would silently swap these strings. The defaults
// match kUnitWithUser, kJobWithSetuid and kInitScript.
ServiceConfig AgentConfig(std::string user = "ostrel-agent",
                          std::string executable = "/usr/bin/ostrel-agent",
                          std::vector<std::string> arguments = {"run"}) {
  return ServiceConfig{"ostrel-agent",  "Ostrel Agent",        kDescription,
                       std::move(user), std::move(executable), std::move(arguments)};
}

// Stands in for systemctl and initctl: records each command line and answers from a table,
// with a plain success for anything not in it.
class FakeCommands {
 public:
  // Command lines in the order they ran, words joined by one blank, such as "systemctl
  // daemon-reload".
  std::vector<std::string> calls;
  // Keyed by the exact command line. A misspelt key is never found, and the command then succeeds
  // silently.
  std::map<std::string, CommandResult> results;

  // The lambda keeps a pointer to this object, so the fake must outlive the services that use the
  // environment.
  ServiceEnv Env(const TempDir& root) {
    ServiceEnv env;
    env.Root = root.path().string();
    env.RunCommand = [this](const std::string& name, const std::vector<std::string>& args) {
      std::string line = name;
      for (const auto& arg : args) line += " " + arg;
      calls.push_back(line);
      auto it = results.find(line);
      // A default result has no start error, signal 0 and exit code 0, which Succeeded() accepts.
      return it == results.end() ? CommandResult{} : it->second;
    };
    return env;
  }
};

// This helper and the next three set one field of a default result, so a table row states just how
// its command differs from a silent success.
CommandResult Printed(std::string output) {
  CommandResult r;
  r.Output = std::move(output);
  return r;
}
CommandResult Exited(int code) {
  CommandResult r;
  r.ExitCode = code;
  return r;
}
CommandResult Killed(int signal) {
  CommandResult r;
  r.Signal = signal;
  return r;
}
CommandResult NotStarted(std::string reason) {
  CommandResult r;
  r.StartError = std::move(reason);
  return r;
}

void MakeDirs(const TempDir& root, const std::string& rel) {
  fs::create_directories(root / rel);
}
void Touch(const TempDir& root, const std::string& rel) {
  // Parents are created first, so a test can name a deep path in an empty root.
  fs::create_directories(fs::path(root / rel).parent_path());
  WriteFile(root / rel, "");
}

// Makes the scratch root look like a host run by the given manager.
void LookLike(InitSystem system, const TempDir& root) {
  switch (system) {
    case InitSystem::kSystemd:
      MakeDirs(root, "run/systemd/system");
      break;
    case InitSystem::kUpstart:
      // This file is recognised without running initctl, so the recorded calls hold just what
      // Install itself asks.
      Touch(root, "sbin/upstart-udev-bridge");
      break;
    // System V is the fallback of detection, so an empty root is all it takes.
    case InitSystem::kSystemV:
      break;
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // An ASSERT would need a function that returns void. The struct is zeroed above, so that a
  // failed stat does not lead to an arbitrary mode.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the result
  // compares directly with 0644 or 0755.
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------------------------------------
// Detection

struct DetectCase {
  std::string name;
  std::function<void(const TempDir&)> setup;
  std::map<std::string, CommandResult> results;
  InitSystem want;
  // The exact commands detection may run; an empty list means that the files alone must decide.
  std::vector<std::string> want_calls;
};

TEST(ServiceDetect, PicksTheFirstManagerThatMatches) {
  // Rows run through the detection steps in order, with near misses among them that must fall
  // through to System V: a file where a directory is expected, a longer process name, an initctl
  // of another kind.
  const std::vector<DetectCase> cases = {
      {"systemd run directory",
       [](const TempDir& r) { MakeDirs(r, "run/systemd/system"); },
       {},
       InitSystem::kSystemd,
       {}},
      {"run directory that is a file",
       [](const TempDir& r) { Touch(r, "run/systemd/system"); },
       {},
       InitSystem::kSystemV,
       {}},
      {"pid 1 named systemd",
       [](const TempDir& r) {
         // Touch is called for the parent directories it makes; the next line supplies the
         // content.
         Touch(r, "proc/1/comm");
         WriteFile(r / "proc/1/comm", "systemd\n");
       },
       {},
       InitSystem::kSystemd,
       {}},
      {"pid 1 named systemd with blanks",
       [](const TempDir& r) {
         Touch(r, "proc/1/comm");
         // Blanks on both sides and a carriage return must be trimmed before the name is compared.
         WriteFile(r / "proc/1/comm", "  systemd \r\n");
       },
       {},
       InitSystem::kSystemd,
       {}},
      {"pid 1 with a longer name",
       [](const TempDir& r) {
         Touch(r, "proc/1/comm");
         // Begins with the wanted name, so a comparison by prefix would pick systemd here.
         WriteFile(r / "proc/1/comm", "systemd-journal\n");
       },
       {},
       InitSystem::kSystemV,
       {}},
      {"pid 1 is init",
       [](const TempDir& r) {
         Touch(r, "proc/1/comm");
         WriteFile(r / "proc/1/comm", "init\n");
       },
       {},
       InitSystem::kSystemV,
       {}},
      {"upstart udev bridge",
       [](const TempDir& r) { Touch(r, "sbin/upstart-udev-bridge"); },
       {},
       InitSystem::kUpstart,
       {}},
      {"upstart initctl",
       [](const TempDir& r) { Touch(r, "sbin/initctl"); },
       {{"initctl --version", Printed("initctl (upstart 1.12.1)\n")}},
       InitSystem::kUpstart,
       {"initctl --version"}},
      {"foreign initctl",
       [](const TempDir& r) { Touch(r, "sbin/initctl"); },
       {{"initctl --version", Printed("initctl 0.9 (sysvinit)\n")}},
       InitSystem::kSystemV,
       {"initctl --version"}},
      {"initctl that does not start",
       [](const TempDir& r) { Touch(r, "sbin/initctl"); },
       {{"initctl --version", NotStarted("fork/exec initctl: permission denied")}},
       InitSystem::kSystemV,
       {"initctl --version"}},
      {"systemd before upstart",
       [](const TempDir& r) {
         // Traces of both managers at once: the run directory wins, and the empty call list shows
         // that initctl was not asked.
         MakeDirs(r, "run/systemd/system");
         Touch(r, "sbin/upstart-udev-bridge");
         Touch(r, "sbin/initctl");
       },
       {},
       InitSystem::kSystemd,
       {}},
      {"nothing known", [](const TempDir&) {}, {}, InitSystem::kSystemV, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root and a new fake per row keep files and calls from leaking into the next row.
    TempDir root;
    c.setup(root);
    FakeCommands fake;
    fake.results = c.results;
    auto service = NewService(AgentConfig(), fake.Env(root));
    ASSERT_TRUE(service.has_value()) << service.error().message;
    EXPECT_EQ(service->System(), c.want);
    EXPECT_EQ(fake.calls, c.want_calls);
  }
}

TEST(ServiceNew, RequiresAName) {
  TempDir root;
  FakeCommands fake;
  ServiceConfig config = AgentConfig();
  // The other fields stay valid, so the refusal can come from the name alone.
  config.Name.clear();
  auto service = NewService(config, fake.Env(root));
  ASSERT_FALSE(service.has_value());
  EXPECT_EQ(service.error().message, "Config.Name field is required.");
  EXPECT_THAT(fake.calls, IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Installed definitions

constexpr char kUnitWithUser[] = R"([Unit]
Description=The Ostrel Agent collects metrics and sends them to the Ostrel Cloud Platform
ConditionFileIsExecutable=/usr/bin/ostrel-agent

[Service]
StartLimitInterval=5
StartLimitBurst=10
ExecStart=/usr/bin/ostrel-agent "run"
User=ostrel-agent
Restart=always
RestartSec=120
EnvironmentFile=-/etc/sysconfig/ostrel-agent

[Install]
WantedBy=multi-user.target
)";

// Differs from the unit above by the User= line, which vanishes together with its line end and
// leaves no gap before Restart=.
constexpr char kUnitWithoutUser[] = R"([Unit]
Description=The Ostrel Agent collects metrics and sends them to the Ostrel Cloud Platform
ConditionFileIsExecutable=/usr/bin/ostrel-agent

[Service]
StartLimitInterval=5
StartLimitBurst=10
ExecStart=/usr/bin/ostrel-agent "run"
Restart=always
RestartSec=120
EnvironmentFile=-/etc/sysconfig/ostrel-agent

[Install]
WantedBy=multi-user.target
)";

// The space in the path appears as \x20 in both places that name the program, while the argument
// containing quotes is wrapped in double quotes with the inner ones escaped. As a raw string, this
// shows the backslashes just as they stand in the file.
constexpr char kUnitSpacedPath[] = R"([Unit]
Description=The Ostrel Agent collects metrics and sends them to the Ostrel Cloud Platform
ConditionFileIsExecutable=/opt/ostrel\x20agent/bin/ostrel-agent

[Service]
StartLimitInterval=5
StartLimitBurst=10
ExecStart=/opt/ostrel\x20agent/bin/ostrel-agent "run" "say \"hi\""
User=monitor
Restart=always
RestartSec=120
EnvironmentFile=-/etc/sysconfig/ostrel-agent

[Install]
WantedBy=multi-user.target
)";

// The setuid line comes with its own blank line, and the exec line has no sudo.
constexpr char kJobWithSetuid[] =
    R"(# The Ostrel Agent collects metrics and sends them to the Ostrel Cloud Platform

description "Ostrel Agent"

start on filesystem or runlevel [2345]
stop on runlevel [!2345]

setuid ostrel-agent

respawn
respawn limit 10 5
umask 022

console none

pre-start script
    # A removed or broken executable would only respawn in vain.
    test -x "/usr/bin/ostrel-agent" || { stop; exit 0; }
end script

script
    if [ -f "/etc/sysconfig/ostrel-agent" ]; then
        set -a
        . "/etc/sysconfig/ostrel-agent"
        set +a
    fi
    exec "/usr/bin/ostrel-agent" "run"
end script
)";

// Here the user moves from a setuid line to the exec line. The name stands bare because letters
// and a hyphen need no shell quoting.
constexpr char kJobWithSudo[] =
    R"(# The Ostrel Agent collects metrics and sends them to the Ostrel Cloud Platform

description "Ostrel Agent"

start on filesystem or runlevel [2345]
stop on runlevel [!2345]

respawn
respawn limit 10 5
umask 022

console none

pre-start script
    # A removed or broken executable would only respawn in vain.
    test -x "/usr/bin/ostrel-agent" || { stop; exit 0; }
end script

script
    if [ -f "/etc/sysconfig/ostrel-agent" ]; then
        set -a
        . "/etc/sysconfig/ostrel-agent"
        set +a
    fi
    exec sudo -E -u ostrel-agent "/usr/bin/ostrel-agent" "run"
end script
)";

// With no user there is neither a setuid line nor sudo, so the exec line starts with the program
// itself.
constexpr char kJobAsRoot[] =
    R"(# The Ostrel Agent collects metrics and sends them to the Ostrel Cloud Platform

description "Ostrel Agent"

start on filesystem or runlevel [2345]
stop on runlevel [!2345]

respawn
respawn limit 10 5
umask 022

console none

pre-start script
    # A removed or broken executable would only respawn in vain.
    test -x "/usr/bin/ostrel-agent" || { stop; exit 0; }
end script

script
    if [ -f "/etc/sysconfig/ostrel-agent" ]; then
        set -a
        . "/etc/sysconfig/ostrel-agent"
        set +a
    fi
    exec "/usr/bin/ostrel-agent" "run"
end script
)";

// The $ in the path is escaped within double quotes, while the blank beside it needs no escape
// there. The user name holds a quote and a blank, so it is single-quoted with the quote spliced
// in: o'brien x becomes 'o'\''brien x'.
constexpr char kJobOddNames[] =
    R"(# The Ostrel Agent collects metrics and sends them to the Ostrel Cloud Platform

description "Ostrel Agent"

start on filesystem or runlevel [2345]
stop on runlevel [!2345]

respawn
respawn limit 10 5
umask 022

console none

pre-start script
    # A removed or broken executable would only respawn in vain.
    test -x "/opt/my \$agent/ostrel-agent" || { stop; exit 0; }
end script

script
    if [ -f "/etc/sysconfig/ostrel-agent" ]; then
        set -a
        . "/etc/sysconfig/ostrel-agent"
        set +a
    fi
    exec sudo -E -u 'o'\''brien x' "/opt/my \$agent/ostrel-agent" "run"
end script
)";

// The user name ostrel-agent equals the service name, so its occurrences here come from the name
// and the path. The script has no line that switches user.
constexpr char kInitScript[] = R"sh(#!/bin/sh
# For RedHat and cousins:
# chkconfig: - 99 01
# description: The Ostrel Agent collects metrics and sends them to the Ostrel Cloud Platform
# processname: /usr/bin/ostrel-agent

### BEGIN INIT INFO
# Provides:          ostrel-agent
# Required-Start:    $local_fs $network $remote_fs $syslog
# Required-Stop:     $local_fs $network $remote_fs $syslog
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: Ostrel Agent
# Description:       The Ostrel Agent collects metrics and sends them to the Ostrel Cloud Platform
### END INIT INFO

name=ostrel-agent
pid_file="/var/run/ostrel-agent.pid"
stdout_log="/var/log/ostrel-agent.log"
stderr_log="/var/log/ostrel-agent.err"

if [ -f "/etc/sysconfig/ostrel-agent" ]; then
    set -a
    . "/etc/sysconfig/ostrel-agent"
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
    "/usr/bin/ostrel-agent" "run" >>"$stdout_log" 2>>"$stderr_log" &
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
)sh";

// Files are created under a restrictive umask so that a missing chmod shows.
class ServiceInstall : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so TearDown has to put the old one back for later
  // tests. Under 077, a definition reaches 0644 or 0755 only through an explicit change of mode.
  void SetUp() override { oldUmask_ = ::umask(077); }
  void TearDown() override { ::umask(oldUmask_); }

 private:
  mode_t oldUmask_ = 022;
};

// The first fields set up the host, the configuration and the command answers; the last four state
// what Install must leave behind. The path is relative to the scratch root, and want_calls also
// covers commands run during detection.
struct InstallCase {
  std::string name;
  InitSystem system;
  ServiceConfig config;
  std::map<std::string, CommandResult> results;
  std::string path;
  std::string content;
  mode_t mode;
  std::vector<std::string> want_calls;
};

TEST_F(ServiceInstall, WritesTheDefinitionAndRegistersIt) {
  // In the upstart rows the one "initctl --version" comes from the setuid question, since
  // detection needs no command there. The row without a user expects no call at all. In the
  // systemd rows the order counts: enable, then daemon-reload.
  const std::vector<InstallCase> cases = {
      {"systemd with a user",
       InitSystem::kSystemd,
       AgentConfig(),
       {},
       "etc/systemd/system/ostrel-agent.service",
       kUnitWithUser,
       0644,
       {"systemctl enable ostrel-agent.service", "systemctl daemon-reload"}},
      {"systemd without a user",
       InitSystem::kSystemd,
       AgentConfig(""),
       {},
       "etc/systemd/system/ostrel-agent.service",
       kUnitWithoutUser,
       0644,
       {"systemctl enable ostrel-agent.service", "systemctl daemon-reload"}},
      {"systemd with a space in the path and a quote in an argument",
       InitSystem::kSystemd,
       AgentConfig("monitor", "/opt/ostrel agent/bin/ostrel-agent", {"run", "say \"hi\""}),
       {},
       "etc/systemd/system/ostrel-agent.service",
       kUnitSpacedPath,
       0644,
       {"systemctl enable ostrel-agent.service", "systemctl daemon-reload"}},
      {"upstart that knows setuid",
       InitSystem::kUpstart,
       AgentConfig(),
       {{"initctl --version", Printed("initctl (upstart 1.12.1)\n")}},
       "etc/init/ostrel-agent.conf",
       kJobWithSetuid,
       0644,
       {"initctl --version"}},
      {"upstart before setuid",
       InitSystem::kUpstart,
       AgentConfig(),
       {{"initctl --version", Printed("initctl (upstart 1.3)\n")}},
       "etc/init/ostrel-agent.conf",
       kJobWithSudo,
       0644,
       {"initctl --version"}},
      {"upstart whose version cannot be asked",
       InitSystem::kUpstart,
       AgentConfig(),
       {{"initctl --version", NotStarted("exec: \"initctl\": executable file not found")}},
       "etc/init/ostrel-agent.conf",
       kJobWithSudo,
       0644,
       {"initctl --version"}},
      {"upstart without a user",
       InitSystem::kUpstart,
       AgentConfig(""),
       {},
       "etc/init/ostrel-agent.conf",
       kJobAsRoot,
       0644,
       {}},
      {"upstart with names that need shell quoting",
       InitSystem::kUpstart,
       AgentConfig("o'brien x", "/opt/my $agent/ostrel-agent"),
       {{"initctl --version", Printed("initctl (upstart 0.6.5)\n")}},
       "etc/init/ostrel-agent.conf",
       kJobOddNames,
       0644,
       {"initctl --version"}},
      {"System V ignores the user",
       InitSystem::kSystemV,
       AgentConfig(),
       {},
       "etc/init.d/ostrel-agent",
       kInitScript,
       0755,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    LookLike(c.system, root);
    FakeCommands fake;
    fake.results = c.results;
    auto service = NewService(c.config, fake.Env(root));
    ASSERT_TRUE(service.has_value());
    // Checks the setup of the row itself: with another manager detected, the comparisons below
    // would fail for a misleading reason.
    ASSERT_EQ(service->System(), c.system);

    auto installed = service->Install();
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(ReadFile(root / c.path), c.content);
    EXPECT_EQ(ModeOf(root / c.path), c.mode);
    EXPECT_EQ(fake.calls, c.want_calls);
  }
}

TEST_F(ServiceInstall, UpstartVersionDecidesSetuid) {
  // 1.4 is the boundary. 1.12.1 passes because 12 is compared as a number; read as a decimal
  // fraction it would fall below 1.4. The word "unknown" has no digits and the empty output has no
  // marker, so both lead to sudo.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"initctl (upstart 1.4)\n", true},
      {"initctl (upstart 1.12.1)\nCopyright (C) 2006-2014 Canonical Ltd.\n", true},
      {"initctl (upstart 2.0)\n", true},
      {"initctl (upstart 1.3.9)\n", false},
      {"initctl (upstart 0.6.5)\n", false},
      {"initctl (upstart unknown)\n", false},
      {"", false},
  };
  for (const auto& [output, setuid] : cases) {
    SCOPED_TRACE(output);
    TempDir root;
    LookLike(InitSystem::kUpstart, root);
    FakeCommands fake;
    // With the bridge file in place this answer affects the setuid choice and not the detection.
    fake.results["initctl --version"] = Printed(output);
    auto service = NewService(AgentConfig(), fake.Env(root));
    ASSERT_TRUE(service.has_value());
    ASSERT_TRUE(service->Install().has_value());
    EXPECT_EQ(ReadFile(root / "etc/init/ostrel-agent.conf"),
              setuid ? kJobWithSetuid : kJobWithSudo);
  }
}

TEST_F(ServiceInstall, SystemVLinksTheScriptIntoEveryRunLevel) {
  TempDir root;
  // One run-level directory exists already, with somebody else's link in it.
  MakeDirs(root, "etc/rc3.d");
  // The test reads this link again after Install and after Uninstall, and it must survive both.
  fs::create_symlink("/etc/init.d/other", root / "etc/rc3.d/S20other");
  FakeCommands fake;
  auto service = NewService(AgentConfig(), fake.Env(root));
  ASSERT_TRUE(service.has_value());
  ASSERT_TRUE(service->Install().has_value());

  const std::vector<std::string> links = {"etc/rc2.d/S50ostrel-agent", "etc/rc3.d/S50ostrel-agent",
                                          "etc/rc4.d/S50ostrel-agent", "etc/rc5.d/S50ostrel-agent",
                                          "etc/rc0.d/K02ostrel-agent", "etc/rc1.d/K02ostrel-agent",
                                          "etc/rc6.d/K02ostrel-agent"};
  for (const auto& link : links) {
    SCOPED_TRACE(link);
    ASSERT_TRUE(fs::is_symlink(root / link));
    // The target is the host path, without the scratch root in front.
    EXPECT_EQ(fs::read_symlink(root / link), "/etc/init.d/ostrel-agent");
  }
  size_t entries = 0;
  // Counting the entries of the rc directories also catches a link too many or one in the wrong
  // place, which the loop over expected names would miss.
  for (const auto& dir : fs::directory_iterator(root / "etc")) {
    if (dir.path().filename().string().starts_with("rc")) {
      // The empty braces stand for a default-constructed iterator, which marks the end of a
      // directory.
      entries += static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), {}));
    }
  }
  // Seven links of the service and the foreign one make eight entries.
  EXPECT_EQ(entries, links.size() + 1);
  EXPECT_EQ(fs::read_symlink(root / "etc/rc3.d/S20other"), "/etc/init.d/other");

  ASSERT_TRUE(service->Uninstall().has_value());
  // symlink_status looks at the name itself. A plain exists would follow a link and report a
  // dangling one as absent, hiding a leftover.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "etc/init.d/ostrel-agent")));
  for (const auto& link : links) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / link))) << link;
  }
  EXPECT_EQ(fs::read_symlink(root / "etc/rc3.d/S20other"), "/etc/init.d/other");
  // The System V path works with files and links alone, so no manager command may appear.
  EXPECT_THAT(fake.calls, IsEmpty());
}

TEST_F(ServiceInstall, SystemVUninstallLeavesLinksToOtherScripts) {
  TempDir root;
  FakeCommands fake;
  auto service = NewService(AgentConfig(), fake.Env(root));
  ASSERT_TRUE(service.has_value());
  ASSERT_TRUE(service->Install().has_value());
  // Swaps one of the service's links for one with the same name and a different target, so that
  // the target alone tells them apart.
  fs::remove(root / "etc/rc4.d/S50ostrel-agent");
  fs::create_symlink("/etc/init.d/elsewhere", root / "etc/rc4.d/S50ostrel-agent");

  // A foreign link is skipped and is not an error, so the uninstall as a whole succeeds.
  ASSERT_TRUE(service->Uninstall().has_value());
  EXPECT_EQ(fs::read_symlink(root / "etc/rc4.d/S50ostrel-agent"), "/etc/init.d/elsewhere");
  // A link in another run level still goes, which shows that the decision is made link by link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "etc/rc2.d/S50ostrel-agent")));
}

struct ManagerCase {
  InitSystem system;
  std::string path;  // as the host names it
};

// The paths belong to the service name that AgentConfig sets; tests that cover the three managers
// loop over this list.
const std::vector<ManagerCase> kManagers = {
    {InitSystem::kSystemd, "/etc/systemd/system/ostrel-agent.service"},
    {InitSystem::kUpstart, "/etc/init/ostrel-agent.conf"},
    {InitSystem::kSystemV, "/etc/init.d/ostrel-agent"},
};

TEST_F(ServiceInstall, RefusesToOverwriteAnExistingDefinition) {
  for (const auto& m : kManagers) {
    SCOPED_TRACE(m.path);
    TempDir root;
    LookLike(m.system, root);
    // Dropping the leading slash turns the host path into one relative to the scratch root.
    Touch(root, m.path.substr(1));
    WriteFile(root / m.path.substr(1), "kept\n");
    FakeCommands fake;
    auto service = NewService(AgentConfig(), fake.Env(root));
    ASSERT_TRUE(service.has_value());

    auto installed = service->Install();
    ASSERT_FALSE(installed.has_value());
    // The message carries the host path, without the scratch root.
    EXPECT_EQ(installed.error().message, "Init already exists: " + m.path);
    EXPECT_EQ(ReadFile(root / m.path.substr(1)), "kept\n");
    // The refusal comes before any command, so in the upstart case even the version is not asked.
    EXPECT_THAT(fake.calls, IsEmpty());
    // For System V this shows that no run-level directory is made once the script has been
    // refused.
    EXPECT_FALSE(fs::exists(root / "etc/rc2.d"));
  }
}

TEST_F(ServiceInstall, DanglingLinkCountsAsExisting) {
  TempDir root;
  LookLike(InitSystem::kSystemd, root);
  MakeDirs(root, "etc/systemd/system");
  // The target does not exist, so a check that followed the link would take the name as free.
  fs::create_symlink("/nowhere/ostrel-agent.service",
                     root / "etc/systemd/system/ostrel-agent.service");
  FakeCommands fake;
  auto service = NewService(AgentConfig(), fake.Env(root));
  ASSERT_TRUE(service.has_value());
  auto installed = service->Install();
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().message,
            "Init already exists: /etc/systemd/system/ostrel-agent.service");
}

// What `service --force` does: uninstall the old definition, then install the new one.
TEST_F(ServiceInstall, UninstallThenInstallReplacesTheDefinition) {
  struct Case {
    InitSystem system;
    std::string path;
    std::string want;
    std::vector<std::string> want_calls;
  };
  const std::vector<Case> cases = {
      {InitSystem::kSystemd,
       "etc/systemd/system/ostrel-agent.service",
       kUnitWithoutUser,
       {"systemctl disable ostrel-agent.service", "systemctl enable ostrel-agent.service",
        "systemctl daemon-reload"}},
      {InitSystem::kUpstart, "etc/init/ostrel-agent.conf", kJobAsRoot, {}},
      {InitSystem::kSystemV, "etc/init.d/ostrel-agent", kInitScript, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir root;
    LookLike(c.system, root);
    Touch(root, c.path);
    WriteFile(root / c.path, "an older definition\n");
    FakeCommands fake;
    // The empty user keeps upstart from asking for a version, which is why its expected call list
    // is empty.
    auto service = NewService(AgentConfig(""), fake.Env(root));
    ASSERT_TRUE(service.has_value());

    auto removed = service->Uninstall();
    // The old content does not matter: Uninstall goes by the path and never reads the definition.
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    EXPECT_FALSE(fs::exists(root / c.path));
    auto installed = service->Install();
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(ReadFile(root / c.path), c.want);
    // Both steps share one list: disable comes from Uninstall, enable and daemon-reload from
    // Install.
    EXPECT_EQ(fake.calls, c.want_calls);
  }
}

TEST_F(ServiceInstall, UninstallOfNothingFails) {
  // systemd is absent because its uninstall begins with a command, and the fake would report
  // success for it. A later table covers the unit that is not installed with a failing disable.
  const std::vector<std::pair<InitSystem, std::string>> cases = {
      {InitSystem::kUpstart, "/etc/init/ostrel-agent.conf"},
      {InitSystem::kSystemV, "/etc/init.d/ostrel-agent"},
  };
  for (const auto& [system, path] : cases) {
    SCOPED_TRACE(path);
    TempDir root;
    LookLike(system, root);
    FakeCommands fake;
    auto service = NewService(AgentConfig(), fake.Env(root));
    ASSERT_TRUE(service.has_value());
    auto removed = service->Uninstall();
    ASSERT_FALSE(removed.has_value());
    // RemoveFile reports the path on disk, so the scratch root is part of this message, unlike in
    // the "Init already exists" error.
    EXPECT_EQ(removed.error().message,
              "remove " + root.path().string() + path + ": No such file or directory");
  }
}

// ---------------------------------------------------------------------------------------------
// Manager command failures (systemd is the manager that runs commands)

struct CommandFailureCase {
  std::string name;
  // Selects the operation and also whether a unit is put in place beforehand.
  bool uninstall;
  std::map<std::string, CommandResult> results;
  std::string want_error;
  // Ends with the failing command: whatever would follow it must not run.
  std::vector<std::string> want_calls;
};

TEST_F(ServiceInstall, ManagerCommandFailuresAreReported) {
  // The messages come in two forms. A program that did not start is named in quotes with its
  // reason, while one that ran and failed gives just its exit status or signal.
  const std::vector<CommandFailureCase> cases = {
      {"disable of a unit that is not installed",
       true,
       {{"systemctl disable ostrel-agent.service", Exited(1)}},
       "exit status 1",
       {"systemctl disable ostrel-agent.service"}},
      {"systemctl missing on uninstall",
       true,
       {{"systemctl disable ostrel-agent.service",
         NotStarted("exec: \"systemctl\": executable file not found in $PATH")}},
       "\"systemctl\" failed: exec: \"systemctl\": executable file not found in $PATH",
       {"systemctl disable ostrel-agent.service"}},
      {"systemctl missing on install",
       false,
       {{"systemctl enable ostrel-agent.service",
         NotStarted("exec: \"systemctl\": executable file not found in $PATH")}},
       "\"systemctl\" failed: exec: \"systemctl\": executable file not found in $PATH",
       {"systemctl enable ostrel-agent.service"}},
      {"daemon-reload fails",
       false,
       {{"systemctl daemon-reload", Exited(4)}},
       "exit status 4",
       {"systemctl enable ostrel-agent.service", "systemctl daemon-reload"}},
      {"enable killed",
       false,
       {{"systemctl enable ostrel-agent.service", Killed(SIGKILL)}},
       "signal: killed",
       {"systemctl enable ostrel-agent.service"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    LookLike(InitSystem::kSystemd, root);
    const std::string unit = root / "etc/systemd/system/ostrel-agent.service";
    // An uninstall needs a unit to begin with; its distinct text lets the check below tell a kept
    // file from a rewritten one.
    if (c.uninstall) {
      Touch(root, "etc/systemd/system/ostrel-agent.service");
      WriteFile(unit, "installed\n");
    }
    FakeCommands fake;
    fake.results = c.results;
    auto service = NewService(AgentConfig(), fake.Env(root));
    ASSERT_TRUE(service.has_value());

    auto result = c.uninstall ? service->Uninstall() : service->Install();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.want_error);
    EXPECT_EQ(fake.calls, c.want_calls);
    // The unit stays: after a failed install it is there for `systemctl` to be retried by hand,
    // after a failed uninstall the service is still registered.
    ASSERT_TRUE(fs::exists(unit));
    if (c.uninstall) {
      EXPECT_EQ(ReadFile(unit), "installed\n");
    } else {
      // The complete unit is on disk because it is written before the first systemctl call.
      EXPECT_EQ(ReadFile(unit), kUnitWithUser);
    }
  }
}

TEST_F(ServiceInstall, WriteFailureNamesThePath) {
  for (const auto& m : kManagers) {
    SCOPED_TRACE(m.path);
    TempDir root;
    LookLike(m.system, root);
    // /etc is a plain file, so nothing can be created below it.
    WriteFile(root / "etc", "");
    FakeCommands fake;
    auto service = NewService(AgentConfig(), fake.Env(root));
    ASSERT_TRUE(service.has_value());
    auto installed = service->Install();
    ASSERT_FALSE(installed.has_value());
    // The error names the parent of the definition on disk, for upstart the etc/init directory
    // below the scratch root.
    const std::string dir = fs::path(root.path().string() + m.path).parent_path().string();
    EXPECT_EQ(installed.error().message, "create directory " + dir + ": Not a directory");
    // Nothing is registered with a manager when there is no file to register.
    EXPECT_THAT(fake.calls, Not(Contains(HasSubstr("systemctl"))));
  }
}

// ---------------------------------------------------------------------------------------------
// The generated shell code, run by real shells

TEST_F(ServiceInstall, GeneratedShellCodeParses) {
  TempDir root;
  FakeCommands fake;
  // This answer serves the upstart half; the System V root has no initctl, so nothing is asked
  // there. Version 1.3 leads to sudo, which brings the quoted user name into the checked code.
  fake.results["initctl --version"] = Printed("initctl (upstart 1.3)\n");
  // The path contains a double quote, a dollar sign, a backtick and blanks, and the user name a
  // single quote, so a slip in quoting would likely break the syntax.
  ServiceConfig config = AgentConfig("o'brien x", "/opt/my \"$agent\" `dir`/ostrel-agent");
  auto sysv = NewService(config, fake.Env(root));
  ASSERT_TRUE(sysv.has_value());
  ASSERT_TRUE(sysv->Install().has_value());

  // The manager is detected from the root, so the upstart half needs a root of its own.
  TempDir upstart_root;
  LookLike(InitSystem::kUpstart, upstart_root);
  auto upstart = NewService(config, fake.Env(upstart_root));
  ASSERT_TRUE(upstart.has_value());
  ASSERT_TRUE(upstart->Install().has_value());
  // The script blocks of the job are plain shell; cut them out to check them.
  std::string job = ReadFile(upstart_root / "etc/init/ostrel-agent.conf");
  std::string blocks;
  size_t at = 0;
  // The search also hits the end of "pre-start script\n", so both blocks are found. 7 is the
  // length of "script\n" and 11 that of "end script\n"; jumping past the end line keeps its last
  // word from being taken for a new block.
  while ((at = job.find("script\n", at)) != std::string::npos) {
    size_t end = job.find("end script\n", at);
    ASSERT_NE(end, std::string::npos);
    blocks += job.substr(at + 7, end - at - 7);
    at = end + 11;
  }
  // Without this check an empty extraction would parse and the test would prove nothing.
  ASSERT_THAT(blocks, ::testing::HasSubstr("exec sudo"));
  WriteFile(upstart_root / "blocks.sh", blocks);

  for (const std::string shell : {"/bin/sh", "/bin/dash", "/bin/bash"}) {
    for (const auto& file : {root / "etc/init.d/ostrel-agent", upstart_root / "blocks.sh"}) {
      SCOPED_TRACE(shell + " -n " + file);
      // With -n the shell reads and parses the file but runs none of it.
      auto checked = ostrel::testing::Run({shell, "-n", file});
      EXPECT_EQ(checked.status, 0) << checked.err;
      // A shell may print a warning and still exit with 0, so the error stream must be empty as
      // well.
      EXPECT_EQ(checked.err, "");
    }
  }
}

// Ends the adoption of orphans, and a stand-in agent that a failed check left running.
struct Adopted {
  pid_t pid = 0;
  ~Adopted() {
    // 0 means there is nothing to clean up. It has to be excluded because kill with pid 0 signals
    // the caller's whole process group.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
};

// Starts, queries and stops a stand-in agent through the init script, with the script's host
// paths moved into the scratch directory.
TEST_F(ServiceInstall, InitScriptRunsTheService) {
  for (const std::string shell : {"/bin/dash", "/bin/bash"}) {
    SCOPED_TRACE(shell);
    TempDir root;
    // Double and single quotes, a dollar sign and blanks in one path: the agent starts only if the
    // script quotes it correctly.
    const std::string exe = root / "opt/my \"$agent's\" dir/ostrel-agent";
    fs::create_directories(fs::path(exe).parent_path());
    WriteFile(exe,
              "#!/bin/sh\n"
              "echo \"started $GREETING $*\"\n"
              "echo oops >&2\n"
              "exec sleep 60\n");
    fs::permissions(exe, fs::perms::owner_all);
    FakeCommands fake;
    auto service = NewService(AgentConfig("ostrel-agent", exe), fake.Env(root));
    ASSERT_TRUE(service.has_value());
    ASSERT_TRUE(service->Install().has_value());

    std::string script = ReadFile(root / "etc/init.d/ostrel-agent");
    for (const std::string dir : {"/var/run/", "/var/log/", "/etc/sysconfig/"}) {
      fs::create_directories(root.path().string() + dir);
      for (size_t at = 0; (at = script.find(dir, at)) != std::string::npos;) {
        script.replace(at, dir.size(), root.path().string() + dir);
        // The inserted text ends with the searched directory itself, so the search must resume
        // behind it. Otherwise the same place would match again and the loop would never end.
        at += root.path().string().size() + dir.size();
      }
    }
    const std::string runnable = root / "etc/init.d/runnable";
    WriteFile(runnable, script);
    WriteFile(root / "etc/sysconfig/ostrel-agent", "GREETING=hello\n");
    const std::string pid_file = root / "var/run/ostrel-agent.pid";
    const std::string out_log = root / "var/log/ostrel-agent.log";
    const std::string err_log = root / "var/log/ostrel-agent.err";

    // The agent outlives the shell that starts it; adopt it so that it can be reaped here
    // instead of lingering as a zombie that still answers kill -0.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Adopted adopted;
    // A reference, so that the pid stored below reaches the destructor of adopted even when a
    // check ends the test early.
    pid_t& agent = adopted.pid;

    auto started = ostrel::testing::Run({shell, runnable, "start"});
    EXPECT_EQ(started.out, "Starting ostrel-agent\n");
    EXPECT_EQ(started.status, 0) << started.err;
    agent = std::stoi(ReadFile(pid_file));
    // start returns once the process exists, which may be before it has printed anything. The log
    // is therefore polled every 20 milliseconds, for 10 seconds at most.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ReadFile(out_log).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ReadFile(out_log), "started hello run\n");
    EXPECT_EQ(ReadFile(err_log), "oops\n");

    auto again = ostrel::testing::Run({shell, runnable, "start"});
    EXPECT_EQ(again.out, "Already started\n");
    EXPECT_EQ(again.status, 0);

    auto running = ostrel::testing::Run({shell, runnable, "status"});
    EXPECT_EQ(running.out, "Running\n");
    EXPECT_EQ(running.status, 0);

    ostrel::testing::ProcessResult stopped;
    // The stop command loops until the agent's pid is gone, and the pid stays until this process
    // reaps it. Running both in one thread would make the script wait out its ten rounds and
    // report a failure.
    std::thread stopper([&] { stopped = ostrel::testing::Run({shell, runnable, "stop"}); });
    int wait_status = 0;
    EXPECT_EQ(::waitpid(agent, &wait_status, 0), agent);
    stopper.join();
    // The agent must have died from the script's plain kill, which sends SIGTERM.
    EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGTERM);
    // The process is reaped and its pid may be given to another one, so the destructor must not
    // signal it.
    agent = 0;
    // Two dots come from the heading, and the waiting loop adds one per round, possibly none, so
    // the pattern leaves their number open.
    EXPECT_THAT(stopped.out, ::testing::MatchesRegex("Stopping ostrel-agent\\.\\.\\.*\nStopped\n"));
    EXPECT_EQ(stopped.status, 0);
    EXPECT_FALSE(fs::exists(pid_file));

    auto halted = ostrel::testing::Run({shell, runnable, "status"});
    EXPECT_EQ(halted.out, "Stopped\n");
    // 3 is the status code that the LSB conventions give to a service that is not running.
    EXPECT_EQ(halted.status, 3);

    auto idle = ostrel::testing::Run({shell, runnable, "stop"});
    EXPECT_EQ(idle.out, "Not running\n");
    // Stopping an idle service counts as success, and restart relies on that to go on to the
    // start.
    EXPECT_EQ(idle.status, 0);

    auto usage = ostrel::testing::Run({shell, runnable, "reload"});
    // The script prints $0, which is the path the shell was given.
    EXPECT_EQ(usage.out, "Usage: " + runnable + " {start|stop|restart|status}\n");
    EXPECT_EQ(usage.status, 2);
  }
}

// ---------------------------------------------------------------------------------------------
// Running programs

TEST(ServiceRunProgram, ReportsHowTheProgramEnded) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Set only for a program that never started; one that ran and failed leaves it empty and shows
    // up in exit_text.
    std::optional<std::string> start_error;
    std::string output;
    std::string exit_text;
  };
  // In the second row both streams share one pipe, so "out" and "err" arrive joined in the order
  // they were written. The kill rows let the shell signal itself, so the result carries a signal
  // and not an exit code.
  const std::vector<Case> cases = {
      {"true", {}, std::nullopt, "", ""},
      {"sh", {"-c", "printf out; printf err >&2; exit 3"}, std::nullopt, "outerr", "exit status 3"},
      {"sh", {"-c", "kill -KILL $$"}, std::nullopt, "", "signal: killed"},
      {"sh", {"-c", "kill -TERM $$"}, std::nullopt, "", "signal: terminated"},
      // Standard input is empty rather than the caller's terminal.
      {"sh", {"-c", "cat; echo read all"}, std::nullopt, "read all\n", ""},
      {"ostrel-no-such-program",
       {},
       "exec: \"ostrel-no-such-program\": executable file not found in $PATH",
       "",
       ""},
      {"/nonexistent/ostrel-agent",
       {"run"},
       "fork/exec /nonexistent/ostrel-agent: No such file or directory",
       "",
       ""},
  };
  for (const auto& c : cases) {
    // Several rows run sh; the last argument, its script, tells them apart in the trace.
    SCOPED_TRACE(c.name + " " + (c.args.empty() ? "" : c.args.back()));
    CommandResult result = RunProgram(c.name, c.args);
    EXPECT_EQ(result.StartError, c.start_error);
    EXPECT_EQ(result.Output, c.output);
    EXPECT_EQ(ExitText(result), c.exit_text);
    // A success is a started program with an empty exit text, so Succeeded() and ExitText must
    // agree in each row.
    EXPECT_EQ(result.Succeeded(), !c.start_error && c.exit_text.empty());
  }
}

TEST(ServiceRunProgram, ProgramStartsWithNoSignalBlocked) {
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  // Puts the calling thread into the state it has inside the run loop; a spawned program would
  // inherit this mask unless it were reset.
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  // grep reads its own status file, so the mask it prints is the one passed down through the
  // shell.
  CommandResult result = RunProgram("sh", {"-c", "grep SigBlk /proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The mask is printed in hexadecimal with one bit per signal; all zeros means that none is
  // blocked.
  EXPECT_EQ(result.Output, "SigBlk:\t0000000000000000\n");
  EXPECT_TRUE(result.Succeeded());
}

// ---------------------------------------------------------------------------------------------
// The run loop

bool Blocked(int signal) {
  sigset_t mask;
  // With a null set the first argument is ignored, and the call just reports the mask of the
  // calling thread.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

bool Pending(int signal) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, signal) == 1;
}

Service SystemVService(const TempDir& root) {
  ServiceEnv env;
  env.Root = root.path().string();
  // If detection or the run loop ran a command, it would get a start failure and no real manager
  // would be touched.
  env.RunCommand = [](const std::string&, const std::vector<std::string>&) {
    return NotStarted("no command expected");
  };
  auto service = NewService(AgentConfig(), env);
  // An ASSERT cannot be used in a function that returns a value; the exception ends the calling
  // test.
  if (!service) throw std::runtime_error(service.error().message);
  return std::move(*service);
}

TEST(ServiceRun, StopsOnTerminationSignals) {
  struct Case {
    int signal;
    Result<void> stop_result;
  };
  const std::vector<Case> cases = {
      {SIGTERM, {}},
      {SIGINT, {}},
      {SIGTERM, std::unexpected(Error{"workers did not finish"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    TempDir root;
    Service service = SystemVService(root);
    // The signal is sent to this thread and not to the process, where a thread that does not block
    // it could take it and end the test run.
    const pthread_t runner = pthread_self();
    // Atomic because the signalling thread writes it and stop() reads it on the runner.
    std::atomic<bool> sent = false;
    std::vector<std::string> events;
    std::thread signaller;

    auto result = service.Run(
        [&]() -> Result<void> {
          events.push_back("start");
          // Threads started here inherit the blocked signals, as the agent's workers do.
          EXPECT_TRUE(Blocked(SIGTERM));
          EXPECT_TRUE(Blocked(SIGINT));
          EXPECT_FALSE(Blocked(SIGHUP));
          EXPECT_FALSE(Blocked(SIGUSR1));
          // Created inside start(), so it inherits the blocked signals.
          signaller = std::thread([&] {
            // The pause lets Run reach its wait first. The outcome does not depend on it, since a
            // signal that comes early stays pending until the wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Set before the signal goes out, so a stop caused by it must see true. A false value
            // there would mean that Run did not wait.
            sent = true;
            pthread_kill(runner, c.signal);
          });
          return {};
        },
        [&]() -> Result<void> {
          events.push_back(sent ? "stop after signal" : "stop before signal");
          return c.stop_result;
        });
    // The thread uses locals of this loop round by reference and has to end before they do;
    // destroying a joinable thread would also end the process.
    signaller.join();

    // In the third row this shows that the error from stop() comes back unchanged.
    EXPECT_EQ(result, c.stop_result);
    EXPECT_THAT(events, ElementsAre("start", "stop after signal"));
    EXPECT_FALSE(Blocked(c.signal));
  }
}

TEST(ServiceRun, StartFailureReturnsWithoutWaiting) {
  TempDir root;
  Service service = SystemVService(root);
  bool stopped = false;
  auto result = service.Run([]() -> Result<void> { return Fail("no configuration"); },
                            [&]() -> Result<void> {
                              stopped = true;
                              return {};
                            });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "no configuration");
  // stop() belongs to a service that has started, so a failed start must not call it.
  EXPECT_FALSE(stopped);
  // The early return has to restore the signal mask too.
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_FALSE(Blocked(SIGINT));
}

TEST(ServiceRun, SignalDuringStopDoesNotKillTheProcess) {
  TempDir root;
  Service service = SystemVService(root);
  auto result = service.Run(
      []() -> Result<void> {
        // Already pending when the wait begins: the loop must still see it.
        raise(SIGINT);
        return {};
      },
      []() -> Result<void> {
        // raise signals the calling thread, where both signals are blocked, so they stay pending
        // until Run takes them before it restores the mask.
        raise(SIGTERM);
        raise(SIGINT);
        return {};
      });
  EXPECT_TRUE(result.has_value());
  // Reaching this line means the repeated signals were taken rather than delivered.
  EXPECT_FALSE(Pending(SIGTERM));
  // A signal still pending after the mask was restored would mean that it had not been taken.
  EXPECT_FALSE(Pending(SIGINT));
  EXPECT_FALSE(Blocked(SIGTERM));
}

TEST(ServiceRun, KeepsASignalBlockedByTheCaller) {
  TempDir root;
  Service service = SystemVService(root);
  sigset_t term, previous;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // The caller's mask already holds SIGTERM, so Run must bring back this mask and not simply
  // unblock its two signals.
  pthread_sigmask(SIG_BLOCK, &term, &previous);
  auto result = service.Run(
      []() -> Result<void> {
        // Pending before the wait begins, so Run returns without a second thread to send the
        // signal.
        raise(SIGTERM);
        return {};
      },
      []() -> Result<void> { return {}; });
  // Read before the next line restores the test's own mask, which would hide what Run left behind.
  const bool still_blocked = Blocked(SIGTERM);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(still_blocked);
  EXPECT_FALSE(Blocked(SIGINT));
}

}  // namespace
}  // namespace ostrel::platform

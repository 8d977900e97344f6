#include "cmd/service.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace ostrel::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A scratch root prepared to look like a host run by one service manager, with a recorder in
// place of the manager's commands.
struct FakeHost {
  testing::TempDir root;
  std::vector<std::string> calls;
  int disable_status = 0;

  explicit FakeHost(platform::InitSystem system) {
    switch (system) {
      case platform::InitSystem::kSystemd:
        fs::create_directories(root.path() / "run/systemd/system");
        break;
      case platform::InitSystem::kUpstart:
        fs::create_directories(root.path() / "sbin");
        testing::WriteFile(root / "sbin/upstart-udev-bridge", "");
        break;
      case platform::InitSystem::kSystemV:
        break;
    }
  }

  platform::ServiceEnv Env() {
    return {.Root = root.path().string(),
            .RunCommand = [this](const std::string& name, const std::vector<std::string>& args) {
              std::string call = name;
              for (const auto& a : args) call += " " + a;
              calls.push_back(call);
              platform::CommandResult r;
              if (!args.empty() && args[0] == "disable") r.ExitCode = disable_status;
              if (!args.empty() && args[0] == "--version") r.Output = "initctl (upstart 1.12.1)\n";
              return r;
            }};
  }
};

std::string RunService(FakeHost& host, const std::string& user, bool force, Result<>* result) {
  std::FILE* out = std::tmpfile();
  *result = serviceCmd(user, force, host.Env(), out);
  std::fflush(out);
  std::rewind(out);
  std::string text;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  std::fclose(out);
  return text;
}

struct ManagerCase {
  platform::InitSystem system;
  std::string definition;  // path of the service definition as the host sees it
};

const std::vector<ManagerCase> kManagers = {
    {platform::InitSystem::kSystemd, "/etc/systemd/system/ostrel-agent.service"},
    {platform::InitSystem::kUpstart, "/etc/init/ostrel-agent.conf"},
    {platform::InitSystem::kSystemV, "/etc/init.d/ostrel-agent"},
};

TEST(ServiceCommandTest, InstallsThenRefusesThenForceReplaces) {
  for (const auto& m : kManagers) {
    SCOPED_TRACE(m.definition);
    FakeHost host(m.system);
    Result<> r;
    EXPECT_EQ(RunService(host, "ostrel-agent", false, &r), "The service is installed\n");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::string on_disk = host.root.path().string() + m.definition;
    ASSERT_TRUE(fs::exists(on_disk));
    // The definition runs this very executable with the single argument run.
    EXPECT_THAT(testing::ReadFile(on_disk), HasSubstr("\"run\""));

    EXPECT_EQ(RunService(host, "ostrel-agent", false, &r), "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Init already exists: " + m.definition);

    // Force uninstalls first, so the same install goes through again.
    testing::WriteFile(on_disk, "stale");
    EXPECT_EQ(RunService(host, "", true, &r), "The service is installed\n");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_NE(testing::ReadFile(on_disk), "stale");
  }
}

TEST(ServiceCommandTest, SystemdUnitAndCommands) {
  FakeHost host(platform::InitSystem::kSystemd);
  Result<> r;
  RunService(host, "monitor", false, &r);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::string unit = testing::ReadFile(host.root / "etc/systemd/system/ostrel-agent.service");
  EXPECT_THAT(unit, HasSubstr("User=monitor\n"));
  EXPECT_THAT(unit, HasSubstr("Description=The Ostrel Agent collects metrics and sends them to "
                              "the Ostrel Cloud Platform\n"));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"systemctl enable ostrel-agent.service",
                                                  "systemctl daemon-reload"}));

  // An empty user writes no User line at all.
  FakeHost other(platform::InitSystem::kSystemd);
  RunService(other, "", false, &r);
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(testing::ReadFile(other.root / "etc/systemd/system/ostrel-agent.service"),
              Not(HasSubstr("User=")));
}

TEST(ServiceCommandTest, ForceStopsWhenUninstallFails) {
  FakeHost host(platform::InitSystem::kSystemd);
  host.disable_status = 1;  // nothing was installed, so disabling the unit fails
  Result<> r;
  EXPECT_EQ(RunService(host, "ostrel-agent", true, &r), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "exit status 1");
  EXPECT_FALSE(fs::exists(host.root / "etc/systemd/system/ostrel-agent.service"));
  EXPECT_EQ(host.calls, std::vector<std::string>{"systemctl disable ostrel-agent.service"});
}

// The Debian package ships the unit that ServiceCommandSettings describes (with its own executable
// path); what the command writes must be exactly that, or a packaged agent would start
// differently from an installed one.
TEST(ServiceCommandTest, WrittenUnitIsTheOneThePackageShips) {
  for (std::string user :
       {std::string(kServiceDefaultUser), std::string("monitor"), std::string()}) {
    SCOPED_TRACE(user);
    FakeHost host(platform::InitSystem::kSystemd);
    Result<> r;
    RunService(host, user, false, &r);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto settings = ServiceCommandSettings(user);
    EXPECT_EQ(settings.UserName, user);
    EXPECT_EQ(testing::ReadFile(host.root / "etc/systemd/system/ostrel-agent.service"),
              platform::SystemdUnit(settings));
    // With another executable only its path changes.
    settings.Executable = "/usr/bin/ostrel-agent";
    EXPECT_THAT(platform::SystemdUnit(settings),
                HasSubstr("\nExecStart=/usr/bin/ostrel-agent \"run\"\n"));
  }
}

}  // namespace
}  // namespace ostrel::cmd

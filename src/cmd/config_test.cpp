#include "cmd/config.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace ostrel::cmd {
namespace {

using collectdata::system::HostInformation;

constexpr const char* kSystemExample = R"(output:
  token: tok-1
  send_interval: 5m
  send_max_events: 1000
collect:
  interval: 5m
  tags:
    datacenter: dc1
    environment: prod
  system: true
logger:
  level: debug
  filename: /var/log/ostrel-agent/ostrel-agent.log
)";

// A standard output stand-in whose content can be read back.
class Captured {
 public:
  Captured() : f_(std::tmpfile(), &std::fclose) {}
  std::FILE* get() { return f_.get(); }
  std::string Text() {
    std::fflush(f_.get());
    std::rewind(f_.get());
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_.get())) > 0) s.append(buf, n);
    return s;
  }

 private:
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f_;
};

HostInfoReader NamedHost(int* calls) {
  return [calls]() -> Result<HostInformation> {
    ++*calls;
    return HostInformation{.Hostname = "web-01", .OS = "linux"};
  };
}

HostInfoReader FailingHost(std::string message, ErrorKind kind = ErrorKind::kNone) {
  return [message, kind]() -> Result<HostInformation> { return Fail(kind, message); };
}

// The system source over a host that reports `name` as its own.
HostInfoReader HostCalled(std::string name) {
  return [name]() {
    collectdata::system::System system = collectdata::system::NewSystem(nullptr, "");
    system.getHostInfo = [&]() -> Result<platform::HostInfo> {
      return platform::HostInfo{.Hostname = name, .OS = "linux"};
    };
    return system.GetHostInfo();
  };
}

TEST(ConfigCmd, FailuresWriteNothing) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    ConfigFlags flags;
    HostInfoReader host;
    std::string want;
  };
  int calls = 0;
  const Case cases[] = {
      {"neither token nor gateway", {}, NamedHost(&calls), kConfigNeedsCredentials},
      {"token and gateway",
       {.Token = "t", .Gateway = "https://gw"},
       NamedHost(&calls),
       kConfigCredentialsExclusive},
      {"host without a name", {.Token = "t"}, HostCalled("localhost"), kConfigNoHostname},
      // The decision rests on the kind of the failure, never on its wording.
      {"no-hostname failure in other words",
       {.Token = "t"},
       FailingHost("the host is only called localhost.localdomain", ErrorKind::kNoHostname),
       kConfigNoHostname},
      {"the no-hostname text alone is another failure",
       {.Token = "t"},
       FailingHost(collectdata::system::kNoHostnameMessage),
       collectdata::system::kNoHostnameMessage},
      {"other host failure is passed on",
       {.Token = "t"},
       FailingHost("open /proc: permission denied"),
       "open /proc: permission denied"},
      {"text that YAML cannot carry",
       {.Token = "t", .Tags = {"k=\xff"}},
       NamedHost(&calls),
       kConfigEncodeFailed},
      {"output into a missing directory",
       {.Token = "t", .Output = dir / "missing/agent.yml"},
       NamedHost(&calls),
       "open " + (dir / "missing/agent.yml") + ": no such file or directory"},
      {"output onto a directory",
       {.Token = "t", .Output = dir.path().string()},
       NamedHost(&calls),
       "open " + dir.path().string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured out;
    auto got = configCmd(c.flags, out.get(), c.host);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
    EXPECT_EQ(out.Text(), "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The credential checks come before anything else.
  EXPECT_EQ(calls, 3);
}

TEST(ConfigCmd, PrintsTheExampleFollowedByAnEmptyLine) {
  Captured out;
  int calls = 0;
  ConfigFlags flags{
      .Type = "system", .Token = "tok-1", .Tags = {"environment=prod", "datacenter=dc1"}};
  ASSERT_TRUE(configCmd(flags, out.get(), NamedHost(&calls)).has_value());
  EXPECT_EQ(out.Text(), std::string(kSystemExample) + "\n");
  EXPECT_EQ(calls, 1);
}

TEST(ConfigCmd, GivenHostnameIsWrittenAndTheHostIsNotAsked) {
  Captured out;
  ConfigFlags flags{.Token = "t", .Hostname = "front-1"};
  auto got = configCmd(flags, out.get(), FailingHost(collectdata::system::kNoHostnameMessage));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(out.Text(),
            "output:\n  token: t\n  send_interval: 5m\n  send_max_events: 1000\ncollect:\n"
            "  hostname: front-1\n  interval: 5m\n  system: true\nlogger:\n  level: debug\n"
            "  filename: /var/log/ostrel-agent/ostrel-agent.log\n\n");
}

// The example carries the platform token: a new file is its owner's alone, whatever the umask
// leaves open.
TEST(ConfigCmd, NewOutputFileIsReadableByItsOwnerOnly) {
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{002}, mode_t{027}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    testing::TempDir dir;
    std::string path = dir / "agent.yml";

    mode_t old = umask(mask);
    Captured out;
    int calls = 0;
    ConfigFlags flags{.Token = "tok-1", .Tags = {"environment=prod", "datacenter=dc1"}};
    flags.Output = path;
    auto created = configCmd(flags, out.get(), NamedHost(&calls));
    umask(old);

    ASSERT_TRUE(created.has_value()) << created.error().message;
    EXPECT_EQ(testing::ReadFile(path), kSystemExample);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600 & ~mask);
    EXPECT_EQ(out.Text(), "");
  }
}

// An existing file is truncated and rewritten, and loses whatever lets others read it (and any
// execute or group write bit); its group keeps read access, through which a service account
// reads a packaged configuration. Modes are never widened.
TEST(ConfigCmd, ExistingOutputFileIsNarrowedAndReplaced) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  const Case cases[] = {
      {0664, 0640}, {0666, 0640}, {0644, 0640}, {0755, 0640},  {0604, 0600},
      {0640, 0640}, {0600, 0600}, {0400, 0400}, {04750, 0640},
  };
  mode_t old = umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.before);
    testing::TempDir dir;
    std::string path = dir / "agent.yml";
    testing::WriteFile(path, std::string(4096, '#'));  // an old, longer file is truncated
    ASSERT_EQ(chmod(path.c_str(), c.before), 0);

    Captured out;
    int calls = 0;
    ConfigFlags flags{.Token = "tok-1", .Tags = {"environment=prod", "datacenter=dc1"}};
    flags.Output = path;
    auto replaced = configCmd(flags, out.get(), NamedHost(&calls));

    ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
    EXPECT_EQ(testing::ReadFile(path), kSystemExample);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(out.Text(), "");
  }
  umask(old);
}

// A file that the writer cannot narrow (another user's, writable by everyone) is refused as it
// was: the token is never written into a file others can read.
TEST(ConfigCmd, OutputFileThatCannotBeNarrowedIsLeftUntouched) {
  if (geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  testing::TempDir dir;
  std::string path = dir / "agent.yml";
  testing::WriteFile(path, "old: file\n");
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

  // The command runs in a child that has become an ordinary user.
  const uid_t nobody = 65534;
  const std::string want = "chmod " + path + ": operation not permitted";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
    Captured out;
    int calls = 0;
    ConfigFlags flags{.Token = "tok-1"};
    flags.Output = path;
    auto got = configCmd(flags, out.get(), NamedHost(&calls));
    if (got.has_value()) _exit(3);
    if (got.error().message != want) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 3: the file was written; 4: another failure than the refused narrowing.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing::ReadFile(path), "old: file\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666);
}

}  // namespace
}  // namespace ostrel::cmd

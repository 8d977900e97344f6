// The config command as an operator runs it: the example on standard output or in a file, and
// its refusals on standard error.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace ostrel {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::RunAgent;
using ::testing::StartsWith;

// Tags stand in alphabetical order, datacenter before environment, although the tests pass them
// the other way round. The text ends with one line break, which matters below: the output file
// holds exactly this, standard output one line break more.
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

// A proc tree whose kernel host name is `name`, so that the command's host check does not depend
// on the name of the machine running the tests.
class FakeProc {
 public:
  // The name is written with a line break after it, as the kernel's own hostname file has it, so
  // the agent has to strip it before judging the name.
  explicit FakeProc(const std::string& name) {
    std::filesystem::create_directories(dir_ / "sys/kernel");
    testing::WriteFile(dir_ / "sys/kernel/hostname", name + "\n");
  }
  // HOST_PROC points the child at this tree. The options carry just the path, so keep the FakeProc
  // in scope for as long as agents are run with them.
  testing::ProcessOptions Options() const { return {.env = {{"HOST_PROC", dir_.path().string()}}}; }

 private:
  testing::TempDir dir_;
};

// Takes its argument by value because it changes it: {"--token", "t"} becomes {"config",
// "--token", "t"}, and an empty list becomes {"config"}.
std::vector<std::string> Args(std::vector<std::string> extra) {
  extra.insert(extra.begin(), "config");
  return extra;
}

// Exactly one of token and gateway is required; a type or a tag doesn't make up for a missing one.
// The usable host name keeps the refusal for an unnamed machine from showing up instead.
TEST(ConfigCommand, RefusesMissingOrDoubleCredentials) {
  FakeProc proc("ci-host");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "At least a Ostrel Cloud token or a gateway must be set"},
      {{"--type", "central", "--tag", "a=b"},
       "At least a Ostrel Cloud token or a gateway must be set"},
      {{"--token", "t", "--gateway", "https://gw.example"},
       "You can only provide a Ostrel Cloud token or a gateway, not both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = RunAgent(Args(c.args), proc.Options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The parser's report with the command's usage, then the entry point's own line.
    EXPECT_THAT(r.err,
                StartsWith("Error: " + c.message + "\nUsage:\n  ostrel-agent config [flags]"));
    EXPECT_THAT(r.err, EndsWith("\n" + c.message + "\n"));
  }
}

TEST(ConfigCommand, PrintsTheExampleOnStandardOutput) {
  FakeProc proc("ci-host");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Repeated `--tag` options and one comma-separated list give the same result. "Central" with a
  // capital gives the plain system example, so the type is case-sensitive. A tag is split at its
  // first "=": "a=b=c" becomes a: b=c, "e=" keeps an empty value, and "env", having no "=", is
  // left out. The key n and the value 1 are quoted because YAML readers may otherwise take them
  // for a boolean and a number.
  const Case cases[] = {
      {{"--token", "tok-1", "--tag", "environment=prod", "--tag", "datacenter=dc1", "--type",
        "system"},
       kSystemExample},
      {{"--token", "tok-1", "--tag", "environment=prod,datacenter=dc1"}, kSystemExample},
      {{"--token", "tok-1", "--tag", "environment=prod", "--tag", "datacenter=dc1", "--type",
        "Central"},
       kSystemExample},
      {{"--gateway", "https://gw.example:8443"},
       "output:\n  gateway:\n    url: https://gw.example:8443\n  send_interval: 5m\n"
       "  send_max_events: 1000\ncollect:\n  interval: 5m\n  system: true\nlogger:\n"
       "  level: debug\n  filename: /var/log/ostrel-agent/ostrel-agent.log\n"},
      {{"--token", "t", "--tag", "a=b=c", "--tag", "env", "--tag", "n=1", "--tag", "e="},
       "output:\n  token: t\n  send_interval: 5m\n  send_max_events: 1000\ncollect:\n"
       "  interval: 5m\n  tags:\n    a: b=c\n    e: \"\"\n    \"n\": \"1\"\n  system: true\n"
       "logger:\n  level: debug\n  filename: /var/log/ostrel-agent/ostrel-agent.log\n"},
      {{"--token", "t", "--type", "poller"},
       "output:\n  token: t\n  send_interval: 5m\n  send_max_events: 1000\ncollect:\n"
       "  interval: 5m\n  system: true\n  ostrel:\n"
       "    ostrelengine_stats_file: /var/log/ostrel-engine/status.dat\n"
       "    ostrelbroker_stats_files:\n"
       "      - /var/lib/ostrel-engine/poller-module-stats.json\n"
       "logger:\n  level: debug\n  filename: /var/log/ostrel-agent/ostrel-agent.log\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = RunAgent(Args(c.args), proc.Options());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Each example already ends with a line break, so printing adds a blank last line.
    EXPECT_EQ(r.out, c.out + "\n");
  }
}

TEST(ConfigCommand, CentralAndRemoteAreTheSameExample) {
  FakeProc proc("ci-host");
  auto central = RunAgent({"config", "--token", "t", "--type", "central"}, proc.Options());
  auto remote = RunAgent({"config", "--token", "t", "--type", "remote"}, proc.Options());
  // These stop the test early, since two failed runs with empty output would otherwise compare as
  // equal.
  ASSERT_EQ(central.status, 0) << central.err;
  ASSERT_EQ(remote.status, 0) << remote.err;
  EXPECT_EQ(central.out, remote.out);
  // The match ends before the value of config_dsn, which is therefore left unchecked.
  EXPECT_THAT(central.out,
              HasSubstr("  system: true\n  ostrel:\n"
                        "    ostrelengine_stats_file: /var/log/ostrel-engine/status.dat\n"
                        "    ostrelbroker_stats_files:\n"
                        "      - /var/lib/ostrel-broker/central-broker-master-stats.json\n"
                        "      - /var/lib/ostrel-broker/central-rrd-master-stats.json\n"
                        "      - /var/lib/ostrel-engine/central-module-master-stats.json\n"
                        "    ostrelweb:\n      config_dsn: "));
}

TEST(ConfigCommand, HostnameOptionStandsInForTheHostsName) {
  // This name counts as no name at all, so the same tree serves both halves: refused without
  // `--hostname`, accepted with it.
  FakeProc unnamed("localhost.localdomain");

  auto refused = RunAgent({"config", "--token", "t"}, unnamed.Options());
  const std::string kMessage =
      "No hostname is defined on the machine. Define the hostname of the machine or set it up "
      "with option --hostname";
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, StartsWith("Error: " + kMessage + "\n"));
  EXPECT_THAT(refused.err, EndsWith("\n" + kMessage + "\n"));

  auto named = RunAgent({"config", "--token", "t", "--hostname", "front-1"}, unnamed.Options());
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.err, "");
  // A name given by option is written under collect. The examples above have no such line, so a
  // name found on the machine is not copied into the configuration.
  EXPECT_EQ(named.out,
            "output:\n  token: t\n  send_interval: 5m\n  send_max_events: 1000\ncollect:\n"
            "  hostname: front-1\n  interval: 5m\n  system: true\nlogger:\n  level: debug\n"
            "  filename: /var/log/ostrel-agent/ostrel-agent.log\n\n");
}

TEST(ConfigCommand, WritesTheOutputFile) {
  FakeProc proc("ci-host");
  testing::TempDir dir;
  std::string path = dir / "ostrel-agent.yml";
  // Longer than the example, so a write that failed to truncate would leave x's after it and fail
  // the comparison below.
  testing::WriteFile(path, std::string(8192, 'x'));  // replaced, not appended to
  // Set explicitly because the mode of a newly written file depends on the mask of whoever runs
  // the tests.
  ASSERT_EQ(chmod(path.c_str(), 0664), 0);
  std::string fresh = dir / "fresh.yml";

  // The child inherits the mask. With none at all, the token is still readable by the file's
  // owner only: a new file is made 0600, an existing one loses others' access.
  mode_t old = umask(0);
  auto replaced = RunAgent(Args({"--token", "tok-1", "--tag", "environment=prod", "--tag",
                                 "datacenter=dc1", "--output", path}),
                           proc.Options());
  auto created = RunAgent(Args({"--token", "tok-1", "--tag", "environment=prod", "--tag",
                                "datacenter=dc1", "--output", fresh}),
                          proc.Options());
  // The mask belongs to the whole process. It is put back before the first assertion, because a
  // failing ASSERT returns at once and would leave later tests running without a mask.
  umask(old);

  for (const auto* r : {&replaced, &created}) {
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "");
  }
  // No extra line break here, unlike on standard output.
  EXPECT_EQ(testing::ReadFile(path), kSystemExample);
  EXPECT_EQ(testing::ReadFile(fresh), kSystemExample);
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // st_mode also holds the file type; 07777 keeps the permission bits along with setuid, setgid
  // and sticky, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // From 0664 the file goes to 0640: others lose reading and the group loses writing, but the
  // group can still read.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(ConfigCommand, OutputIntoAMissingDirectoryFails) {
  FakeProc proc("ci-host");
  testing::TempDir dir;
  std::string path = dir / "missing/ostrel-agent.yml";
  auto r = RunAgent({"config", "--token", "t", "--output", path}, proc.Options());
  const std::string kMessage = "open " + path + ": no such file or directory";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Error: " + kMessage + "\n"));
  EXPECT_THAT(r.err, EndsWith("\n" + kMessage + "\n"));
  // The missing parent directory must not be created as a side effect of the failed write.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace ostrel

// The command line as an operator sees it: exact texts on the two streams and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace ostrel {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::RunAgent;
using ::testing::StartsWith;

// The expected text is put together from the build's own macros, so a new version or commit needs
// no edit here, while the labels, the blank line after the title and the final line break are
// compared exactly.
TEST(CliIntegrationTest, VersionPrintsTheBuildIdentity) {
  auto r = RunAgent({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("Ostrel Agent\n\nVersion: ") + OSTREL_VERSION + "\nBuild: " +
                       OSTREL_BUILD_COMMIT + "\nBuild date: " + OSTREL_BUILD_DATE + "\n");
  EXPECT_EQ(r.err, "");
}

// Without arguments the usage goes to standard error although the exit status is 0. Asked for with
// `--help`, as in the next test, it goes to standard output instead, so the two streams must not
// be swapped between these cases.
TEST(CliIntegrationTest, NoArgumentsPrintsUsageOnStandardErrorAndSucceeds) {
  auto r = RunAgent({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Usage:\n  ostrel-agent [flags]\n  ostrel-agent [command]\n"));
  // Subcommands in alphabetical order, each with its short description.
  EXPECT_THAT(r.err, HasSubstr("Available Commands:\n"
                               "  config      Generates an example of configuration\n"
                               "  help        Help about any command\n"
                               "  ping        Test the network and authentication access to "
                               "Ostrel Cloud Platform\n"
                               "  run         Execute service Ostrel Agent\n"
                               "  sample      Take a snapshot of all collected informations\n"
                               "  self-update Self update the Ostrel Agent\n"
                               "  service     Install the service into the service manager\n"
                               "  version     Display the ostrel-agent version\n"));
}

// Here the long description comes first and the usage follows it after a blank line, unlike the
// bare call above, whose text opens with "Usage:". The match ends at that heading, so the command
// list can change without touching this test.
TEST(CliIntegrationTest, RootHelpShowsTheLongDescription) {
  auto r = RunAgent({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(
      r.out,
      StartsWith(std::string("The ostrel-agent collects and sends metrics and logs to Ostrel Cloud "
                             "Platform.\nInformation collected by this agent improves the "
                             "observability of your infrastructure and you business services.\n\n"
                             "See ") +
                 OSTREL_WEBSITE + "\n\nUsage:\n"));
}

// Each expected piece is searched for on its own: flags missing from the table are not noticed,
// nor is the order of the pieces. The padding does count, because it is part of the strings. For
// `run`, both descriptions start after 29 characters: 6 + 15 + 8 for `--config string` and 6 + 20
// + 3 for `--config-dir strings`. A change in the width of that column breaks these cases even
// when the descriptions stay the same.
TEST(CliIntegrationTest, CommandHelpListsFlagsWithDefaults) {
  struct Case {
    std::string command;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"run",
       {"Execute service Ostrel Agent\n\nUsage:\n  ostrel-agent run [flags]\n",
        "  -c, --config string        The configuration file (default "
        "\"/etc/ostrel-agent/ostrel-agent.yml\")\n",
        "      --config-dir strings   The additionnal configuration directory files (default "
        "[/etc/ostrel-agent/conf.d])\n"}},
      {"config",
       {"Generates an example of configuration\n\n\tExample:\n\tostrel-agent config --token "
        "my-token --tag environment=prod --tag datacenter=dc1 --type system\n\nUsage:\n",
        "      --tag strings       Add tags on configuration, the format is key=value. Can add "
        "multiple tag.\n"}},
      {"service",
       {"      --force         Force the update of the service manager\n",
        "      --user string   The user that will run the service (default \"ostrel-agent\")\n"}},
      {"sample",
       {"  -s, --send                 Send the sample to the Ostrel Cloud Platform\n",
        "  -v, --verbose              Display verbose information\n"}},
      {"self-update", {"  -t, --test                 Test if there are an update available\n"}},
      {"ping",
       {"      --proxy-insecure       If the proxy has SSL protocol but certificate "
        "authenticity whould not be checked (useful for auto-signed certificates)\n",
        "      --certca string        The gateway root ca if server use https\n"}},
  };
  // The command is added to each failure message because all cases share the same assertions.
  for (const auto& tc : cases) {
    auto r = RunAgent({tc.command, "--help"});
    EXPECT_EQ(r.status, 0) << tc.command;
    EXPECT_EQ(r.err, "") << tc.command;
    for (const auto& line : tc.lines) EXPECT_THAT(r.out, HasSubstr(line)) << tc.command;
  }
}

// "confg" is one letter short of "config", close enough to be suggested. The whole of standard
// error is compared, so a second suggestion or a usage text would fail the test.
TEST(CliIntegrationTest, UnknownCommandIsReportedTwiceWithSuggestions) {
  auto r = RunAgent({"confg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // This text ends with its own line break. The "\n" added after each copy below therefore makes a
  // blank line, once before "Run 'ostrel-agent --help'" and once at the very end.
  const std::string message =
      "unknown command \"confg\" for \"ostrel-agent\"\n\nDid you mean this?\n\tconfig\n";
  EXPECT_EQ(r.err,
            "Error: " + message + "\nRun 'ostrel-agent --help' for usage.\n" + message + "\n");
}

// Once the command is known, the error is followed by that command's usage, not by the hint an
// unknown command gets. Only the start and the end are matched, which leaves the flag list between
// them free to change.
TEST(CliIntegrationTest, BadFlagIsReportedWithTheCommandUsage) {
  auto r = RunAgent({"version", "--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Error: unknown flag: --bogus\nUsage:\n  ostrel-agent version"));
  EXPECT_THAT(r.err, EndsWith("\nunknown flag: --bogus\n"));
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// `run` stops before anything starts when its configuration is missing or invalid: the message
// after "Error:" with the usage, then once more alone, and exit status 1.
TEST(RunIntegrationTest, ConfigurationProblemsAreReportedTwice) {
  testing::TempDir dir;
  // This file is well-formed YAML, so it passes the parser and is refused for what it lacks. The
  // next one leaves a sequence open and fails in the parser itself.
  testing::WriteFile(dir / "no-token.yml",
                     "output:\n  send_interval: 5m\ncollect:\n  interval: 1m\n");
  testing::WriteFile(dir / "bad.yml", "output: [\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // "none" is never created in the temporary directory. Naming it replaces the default
  // /etc/ostrel-agent/conf.d, so a token configured on the machine running the tests can't make
  // the second case succeed.
  const std::vector<Case> cases = {
      {{"run", "-c", dir / "missing.yml"},
       "The configuration file \"" + (dir / "missing.yml") + "\" doesn't exists"},
      {{"run", "--config", dir / "no-token.yml", "--config-dir", dir / "none"},
       "Either a Ostrel Cloud Platform token or a gateway URL must be set"},
  };
  for (const auto& tc : cases) {
    auto r = testing::RunAgent(tc.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err,
                StartsWith("Error: " + tc.message + "\nUsage:\n  ostrel-agent run [flags]\n"));
    EXPECT_THAT(r.err, EndsWith("\n" + tc.message + "\n"));
  }
  // Checked apart from the table because the text after the file name is the parser's and is left
  // open; the table compares whole messages.
  auto bad = testing::RunAgent({"run", "-c", dir / "bad.yml"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, StartsWith("Error: While parsing config " + (dir / "bad.yml") + ": "));
}

// A directory given as the configuration file is the reader's error, not an empty
// configuration, for every command that loads one.
TEST(RunIntegrationTest, ConfigurationFileThatIsADirectory) {
  testing::TempDir dir;
  // The path exists, so the "doesn't exists" message of the missing file would be wrong here: the
  // failure comes from reading it.
  const std::string message = "read " + dir.path().string() + ": is a directory";
  for (const std::string command : {"run", "sample"}) {
    SCOPED_TRACE(command);
    auto r = testing::RunAgent({command, "-c", dir.path().string(), "--config-dir", dir / "none"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("Error: " + message + "\nUsage:\n  ostrel-agent " + command));
    EXPECT_THAT(r.err, EndsWith("\n" + message + "\n"));
  }
}

}  // namespace
}  // namespace ostrel

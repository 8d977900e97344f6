/*
 * Drives a small command tree through Execute and checks three things: the values the actions saw,
 * the returned failure, and the exact text left on the output and error streams. NewTree builds
 * the tree around a Seen record that the sample action fills in, while Captured supplies two
 * temporary files that SetOutput installs on the root before Execute is called. Subcommands reach
 * those files because Out() and Err() defer to the parent. The table tests build a fresh tree,
 * record and capture for every row, so rows cannot influence each other.
 */
#include "platform/cli.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace ostrel::platform::cli {
namespace {

// Captures what a command tree prints on its two streams.
class Captured {
 public:
  // Two separate files let a test notice text that went to the wrong stream. The C library deletes
  // a tmpfile when it is closed, so the fclose calls in the destructor are the whole cleanup.
  Captured() : out_(std::tmpfile()), err_(std::tmpfile()) {}
  ~Captured() {
    std::fclose(out_);
    std::fclose(err_);
  }
  // Lower-case out() and err() hand over the stream for SetOutput; upper-case Out() and Err()
  // return the text written to it so far.
  std::FILE* out() { return out_; }
  std::FILE* err() { return err_; }
  std::string Out() { return Read(out_); }
  std::string Err() { return Read(err_); }

 private:
  static std::string Read(std::FILE* f) {
    // A C stream that was just written must be flushed or repositioned before it is read. The
    // rewind below also makes each call return the text from its beginning, so reading twice gives
    // the same answer.
    std::fflush(f);
    std::string s;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
  std::FILE* out_;
  std::FILE* err_;
};

// The defaults describe a sample command that never ran, which is what the failure and help tests
// look for.
struct Seen {
  std::string config;
  std::vector<std::string> dirs;
  bool verbose = false;
  bool send = false;
  int runs = 0;
};

// A tree shaped like the agent's: a root with two subcommands.
std::unique_ptr<Command> NewTree(Seen* seen) {
  auto root = std::make_unique<Command>("tool", "A tool", "A tool that does things.");
  // Writes to the error stream yet succeeds, so usage text on Err() with a successful result is
  // the sign that the root's action ran.
  root->SetAction([](Command& c) -> Result<> {
    std::fputs(c.UsageString().c_str(), c.Err());
    return {};
  });
  // The reference stays valid when fail is added below: children are held through unique_ptr, so a
  // growing child list moves pointers and not the commands.
  auto& sample = root->AddCommand(std::make_unique<Command>("sample", "Take a sample"));
  sample.StringFlag("config", 'c', "/etc/tool.yml", "The configuration file");
  sample.StringListFlag("config-dir", 0, {"/etc/tool.d"}, "Extra directories");
  sample.BoolFlag("verbose", 'v', false, "Verbose");
  sample.BoolFlag("send", 's', false, "Send");
  // The action keeps the raw pointer, so the Seen passed to NewTree must outlive every Execute on
  // the tree. The tests declare it before the tree for that reason.
  sample.SetAction([seen](Command& c) -> Result<> {
    seen->config = c.GetString("config");
    seen->dirs = c.GetStringList("config-dir");
    seen->verbose = c.GetBool("verbose");
    seen->send = c.GetBool("send");
    // A counter rather than a bool, so that running the action twice for one command line would
    // also show.
    seen->runs++;
    return {};
  });
  auto& fail = root->AddCommand(std::make_unique<Command>("fail", "Always fails"));
  fail.SetAction([](Command&) -> Result<> { return Fail("it broke"); });
  return root;
}

TEST(CliTest, FlagForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::vector<std::string> dirs;
    bool verbose, send;
  };
  // Each row lists the full set of values expected, including defaults for flags not given. Both
  // -ca.yml and -c=a.yml yield a.yml, so one '=' after the letter is a separator. An empty
  // --config= yields an empty string, not the default. After "--", the words -c and x are
  // positional, so config keeps /etc/tool.yml.
  const std::vector<Case> cases = {
      {{"sample"}, "/etc/tool.yml", {"/etc/tool.d"}, false, false},
      {{"sample", "-c", "a.yml"}, "a.yml", {"/etc/tool.d"}, false, false},
      {{"sample", "-ca.yml"}, "a.yml", {"/etc/tool.d"}, false, false},
      {{"sample", "-c=a.yml"}, "a.yml", {"/etc/tool.d"}, false, false},
      {{"sample", "--config", "a.yml"}, "a.yml", {"/etc/tool.d"}, false, false},
      {{"sample", "--config=a.yml"}, "a.yml", {"/etc/tool.d"}, false, false},
      {{"sample", "--config="}, "", {"/etc/tool.d"}, false, false},
      // A list flag given replaces its default; repeated and comma-separated forms agree.
      {{"sample", "--config-dir", "a", "--config-dir", "b"},
       "/etc/tool.yml",
       {"a", "b"},
       false,
       false},
      {{"sample", "--config-dir=a,b"}, "/etc/tool.yml", {"a", "b"}, false, false},
      {{"sample", "--config-dir", "a,b", "--config-dir=c"},
       "/etc/tool.yml",
       {"a", "b", "c"},
       false,
       false},
      {{"sample", "-vs"}, "/etc/tool.yml", {"/etc/tool.d"}, true, true},
      {{"sample", "-v", "--send=false"}, "/etc/tool.yml", {"/etc/tool.d"}, true, false},
      {{"sample", "--verbose=true", "-s"}, "/etc/tool.yml", {"/etc/tool.d"}, true, true},
      // Flags before the command name and extra positional words.
      {{"sample", "extra", "-c", "x"}, "x", {"/etc/tool.d"}, false, false},
      {{"sample", "--", "-c", "x"}, "/etc/tool.yml", {"/etc/tool.d"}, false, false},
  };
  for (const auto& tc : cases) {
    Seen seen;
    Captured io;
    auto root = NewTree(&seen);
    root->SetOutput(io.out(), io.err());
    auto r = root->Execute(tc.args);
    std::string where = ::testing::PrintToString(tc.args);
    // gtest evaluates the streamed text only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(r.has_value()) << where << ": " << r.error().message;
    EXPECT_EQ(seen.runs, 1) << where;
    EXPECT_EQ(seen.config, tc.config) << where;
    EXPECT_EQ(seen.dirs, tc.dirs) << where;
    EXPECT_EQ(seen.verbose, tc.verbose) << where;
    EXPECT_EQ(seen.send, tc.send) << where;
    EXPECT_EQ(io.Err(), "") << where;
  }
}

// Uses one tree twice on purpose. If the second parse kept old state, dirs would still hold "a"
// and verbose would still be true.
TEST(CliTest, FlagValuesResetBetweenExecutions) {
  Seen seen;
  Captured io;
  auto root = NewTree(&seen);
  root->SetOutput(io.out(), io.err());
  ASSERT_TRUE(root->Execute({"sample", "--config-dir", "a", "-v"}));
  ASSERT_TRUE(root->Execute({"sample"}));
  EXPECT_EQ(seen.dirs, std::vector<std::string>{"/etc/tool.d"});
  EXPECT_FALSE(seen.verbose);
}

TEST(CliTest, FlagErrorsPrintErrorAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Long flags are echoed with their dashes, while a bad short letter is shown with its whole
  // group: -vx names 'x' in -vx, although v itself is valid. A bad boolean value names both
  // spellings of the flag.
  const std::vector<Case> cases = {
      {{"sample", "--nope"}, "unknown flag: --nope"},
      {{"sample", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"sample", "-vx"}, "unknown shorthand flag: 'x' in -vx"},
      {{"sample", "--config"}, "flag needs an argument: --config"},
      {{"sample", "-c"}, "flag needs an argument: 'c' in -c"},
      {{"sample", "--verbose=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: not a boolean value"},
  };
  for (const auto& tc : cases) {
    Seen seen;
    Captured io;
    auto root = NewTree(&seen);
    root->SetOutput(io.out(), io.err());
    auto r = root->Execute(tc.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, tc.message);
    // The bad flag must stop the command before its action, even in the -vx row where a valid
    // letter comes first.
    EXPECT_EQ(seen.runs, 0);
    std::string err = io.Err();
    // Compares just the first line, since the usage text follows it. The next check looks for
    // sample's own usage line, which shows that the usage belongs to the subcommand and not to the
    // root.
    EXPECT_EQ(err.substr(0, err.find('\n')), "Error: " + tc.message);
    EXPECT_NE(err.find("Usage:\n  tool sample [flags]\n"), std::string::npos) << err;
    EXPECT_EQ(io.Out(), "");
  }
}

TEST(CliTest, ActionFailureIsReportedWithUsage) {
  Seen seen;
  Captured io;
  auto root = NewTree(&seen);
  root->SetOutput(io.out(), io.err());
  auto r = root->Execute({"fail"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "it broke");
  // The fail command declares no flags, so the -h, --help line here is supplied by the parser
  // itself. The text ends with an empty line after the flag list.
  EXPECT_EQ(io.Err(),
            "Error: it broke\nUsage:\n  tool fail [flags]\n\nFlags:\n  -h, --help   help for "
            "fail\n\n");
}

TEST(CliTest, UnknownCommand) {
  struct Case {
    std::string word;
    std::string stderr_text;
  };
  // An unknown word gets a pointer to --help in place of the full usage. The suggestion block,
  // with its surrounding blank lines, appears only when something matches: smaple finds sample and
  // fa finds fail, but zzzzzz goes straight to the hint.
  const std::vector<Case> cases = {
      {"smaple",
       "Error: unknown command \"smaple\" for \"tool\"\n\nDid you mean this?\n\tsample\n\n"
       "Run 'tool --help' for usage.\n"},
      {"zzzzzz", "Error: unknown command \"zzzzzz\" for \"tool\"\nRun 'tool --help' for usage.\n"},
      {"fa",
       "Error: unknown command \"fa\" for \"tool\"\n\nDid you mean this?\n\tfail\n\n"
       "Run 'tool --help' for usage.\n"},
      // The word is quoted with escapes: it cannot end the quotes or the line early.
      {"x\"y\\z\x01\n",
       "Error: unknown command \"x\\\"y\\\\z\\x01\\n\" for \"tool\"\n"
       "Run 'tool --help' for usage.\n"},
  };
  for (const auto& tc : cases) {
    Seen seen;
    Captured io;
    auto root = NewTree(&seen);
    root->SetOutput(io.out(), io.err());
    auto r = root->Execute({tc.word});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(io.Err(), tc.stderr_text);
    EXPECT_EQ(io.Out(), "");
  }
}

TEST(CliTest, HelpGoesToStandardOutput) {
  // The help command and the --help flag are not declared in NewTree. Commands are listed by name,
  // so fail precedes sample although it was added later.
  const std::string root_help =
      "A tool that does things.\n\n"
      "Usage:\n  tool [flags]\n  tool [command]\n\n"
      "Available Commands:\n"
      "  fail        Always fails\n"
      "  help        Help about any command\n"
      "  sample      Take a sample\n\n"
      "Flags:\n  -h, --help   help for tool\n\n"
      "Use \"tool [command] --help\" for more information about a command.\n";
  // With no long description, the help opens with the short one. Flags are sorted by name, putting
  // send before verbose despite their declaration order, and a false boolean shows no default.
  const std::string sample_help =
      "Take a sample\n\n"
      "Usage:\n  tool sample [flags]\n\n"
      "Flags:\n"
      "  -c, --config string        The configuration file (default \"/etc/tool.yml\")\n"
      "      --config-dir strings   Extra directories (default [/etc/tool.d])\n"
      "  -h, --help                 help for sample\n"
      "  -s, --send                 Send\n"
      "  -v, --verbose              Verbose\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--help"}, root_help},
      {{"-h"}, root_help},
      {{"help"}, root_help},
      {{"sample", "--help"}, sample_help},
      {{"sample", "-c", "x", "-h"}, sample_help},
      {{"help", "sample"}, sample_help},
  };
  for (const auto& tc : cases) {
    Seen seen;
    Captured io;
    auto root = NewTree(&seen);
    root->SetOutput(io.out(), io.err());
    ASSERT_TRUE(root->Execute(tc.args).has_value());
    EXPECT_EQ(io.Out(), tc.out) << ::testing::PrintToString(tc.args);
    // The root's action prints usage on this stream, so an empty text also proves that help on the
    // root did not run it.
    EXPECT_EQ(io.Err(), "");
    EXPECT_EQ(seen.runs, 0);
  }
}

TEST(CliTest, RootWithoutArgumentsRunsItsAction) {
  Seen seen;
  Captured io;
  auto root = NewTree(&seen);
  root->SetOutput(io.out(), io.err());
  ASSERT_TRUE(root->Execute({}).has_value());
  EXPECT_EQ(io.Out(), "");
  // The action's output equals UsageString() with no "Error:" line before it, because running the
  // root bare counts as success.
  EXPECT_EQ(io.Err(), root->UsageString());
}

}  // namespace
}  // namespace ostrel::platform::cli

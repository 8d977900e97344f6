/*
 * Runs the loader on real files in a temporary directory and checks both the decoded configuration
 * and the notices it prints. The fixture gives the loader two temporary streams, which Drain reads
 * back afterwards. A typical test writes main.yml, adds drop-in directories, loads and compares
 * fields; the last test calls loadFile and getListForMerge directly. One loader serves a whole
 * test, so tests that load repeatedly rely on the main file replacing what earlier files put in.
 */
#include "configurator/load.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deployment.h"
#include "support/testsupport.h"

namespace ostrel::configurator {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::TempDir;
using testing::WriteFile;
using utils::List;
using utils::Map;

// Reads back what a loader printed on one of its streams.
std::string Drain(std::FILE* f) {
  // The stream was last written to, and C requires a flush or a repositioning before it may be
  // read. Rewinding without truncating means that a second call returns the earlier output again
  // along with the new.
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// The order of the members matters: the streams are declared before loader_, which takes them in
// its constructor, and dir_ comes first so that it is destroyed last, after the loader.
class LoadTest : public ::testing::Test {
 protected:
  LoadTest() : out_(std::tmpfile()), err_(std::tmpfile()), loader_(out_, err_) {}
  ~LoadTest() override {
    // Watching ends before the streams are closed, because loader_ itself is destroyed only after
    // this body and a watcher's thread must not outlive the files the loader prints to.
    loader_.StopWatching();
    std::fclose(out_);
    std::fclose(err_);
  }

  // The null callback becomes an empty function, which OnEvent ignores.
  Result<Configurator> Load(std::vector<std::string> dirs = {}, bool reload = false) {
    return loader_.Load(dir_ / "main.yml", dirs, reload, nullptr);
  }
  // Creating a directory that already exists is no error, so a name can be used twice.
  std::string Dir(const std::string& name) {
    fs::create_directories(dir_.path() / name);
    return dir_ / name;
  }

  TempDir dir_;
  std::FILE* out_;
  std::FILE* err_;
  Loader loader_;
};

constexpr const char* kMinimal =
    "output:\n  token: t\n  send_interval: 5m\n  send_max_events: 100\ncollect:\n"
    "  interval: 1m\n";

TEST_F(LoadTest, DefaultsOfAMinimalFile) {
  WriteFile(dir_ / "main.yml", kMinimal);
  auto c = Load();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->Output.DataEndpoint, deployment::kDataEndpoint);
  EXPECT_EQ(c->Output.Updater.Endpoint, deployment::kUpdateEndpoint);
  ASSERT_EQ(c->Output.Updater.Keys.size(), 1u);
  EXPECT_EQ(c->Output.Updater.Keys[0].KeyType, "ed25519");
  EXPECT_EQ(c->Output.Updater.Keys[0].KeyVal,
            (StringMap{{"public", deployment::kUpdatePublicKey}}));
  EXPECT_EQ(c->Output.Retention.StorePath, "/var/lib/ostrel-agent");
  EXPECT_EQ(c->Output.Retention.MaxEvent, 1000);
  EXPECT_EQ(c->Output.Retention.SendTimeout, "2m");
  EXPECT_EQ(c->Output.Retention.RetryTimeout, "5m,15m");
  // Unlike the values checked above it, this one comes from the reader's default set in the Loader
  // constructor, not from DefaultOutput after decoding.
  EXPECT_EQ(c->Output.Retention.FileNumberLimit, 200);
  EXPECT_EQ(c->Logger.Format, kDefaultLogFormat);
  EXPECT_EQ(c->Output.SendMaxEvents, 100);
  EXPECT_EQ(Drain(out_), "");
  EXPECT_EQ(Drain(err_), "");
}

// The appended text repeats the `output` key, and the values of that second block must come
// through.
TEST_F(LoadTest, ExplicitValuesBeatDefaults) {
  WriteFile(dir_ / "main.yml",
            std::string(kMinimal) +
                "  processes: {}\noutput:\n  token: t\n  retention:\n    file_number_limit: 0\n"
                "  updater:\n    keys:\n      - keytype: ed25519\n        keyval: {public: ab}\n");
  auto c = Load();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  // Zero must survive as a value the user chose. The default sits in the reader beneath the file's
  // values, so a written 0 hides it; a default filled in after decoding could not tell 0 from
  // unset.
  EXPECT_EQ(c->Output.Retention.FileNumberLimit, 0);
  // A given key list is taken as it is: the built-in key is not added to it. The endpoint, left
  // out of the same block, still gets its default.
  ASSERT_EQ(c->Output.Updater.Keys.size(), 1u);
  EXPECT_EQ(c->Output.Updater.Keys[0].KeyVal, (StringMap{{"public", "ab"}}));
  EXPECT_EQ(c->Output.Updater.Endpoint, deployment::kUpdateEndpoint);
}

TEST_F(LoadTest, DropInsMergeAndListsConcatenate) {
  WriteFile(dir_ / "main.yml",
            std::string(kMinimal) +
                "  tags: {env: prod, team: a}\n  logs:\n    - {type: file, path: /main}\n");
  std::string d1 = Dir("d1"), d2 = Dir("d2");
  // Written before 10-a.yml although it sorts after it, so the order checked below has to come
  // from the names and not from creation.
  WriteFile(d1 + "/20-b.yaml", "collect:\n  logs:\n    - {type: file, path: /b}\n");
  // Mixes accepted and refused values: the number 60 clashes with the text 1m already loaded,
  // while the tags, the log entry and max_event of the same file must still be merged.
  WriteFile(d1 + "/10-a.yml",
            "collect:\n  interval: 60\n  tags: {team: b, Zone: z}\n  logs:\n"
            "    - {type: file, path: /a}\noutput:\n  retention:\n    max_event: 5\n");
  WriteFile(d1 + "/30-bad.yml", "collect: [unclosed\n");
  // Valid content under a name that the pattern `*.y*ml` does not match, so /json must not appear
  // among the paths.
  WriteFile(d1 + "/40-ignored.json", "collect:\n  logs:\n    - {type: file, path: /json}\n");
  WriteFile(d2 + "/x.yml", "collect:\n  databases:\n    - {dsn: d2}\n");

  // The missing directory in the middle yields no files and must not keep d2 from being read.
  auto c = Load({d1, dir_ / "missing", d2});
  ASSERT_TRUE(c.has_value()) << c.error().message;
  std::vector<std::string> paths;
  for (const auto& entry : c->Collect.Logs) paths.push_back(entry.at("path").AsString());
  EXPECT_EQ(paths, (std::vector<std::string>{"/main", "/a", "/b"}));
  // A number does not replace a text: the main file's interval stays.
  EXPECT_EQ(c->Collect.Interval, "1m");
  // Maps merge key by key: env stays, team is overridden by the drop-in file, and Zone is added
  // with its key in lower case.
  EXPECT_EQ(c->Collect.Tags, (StringMap{{"env", "prod"}, {"team", "b"}, {"zone", "z"}}));
  EXPECT_EQ(c->Output.Retention.MaxEvent, 5);
  // The main file has no databases, so there is nothing to concatenate and the ordinary merge
  // brings in the list from d2.
  ASSERT_EQ(c->Collect.Database.size(), 1u);
  EXPECT_EQ(c->Collect.Database[0].DSN, "d2");
  EXPECT_THAT(Drain(err_), HasSubstr("ignoring collect.interval in " + d1 + "/10-a.yml"));

  // Loading again from scratch gives the same three entries, not five.
  auto again = Load({d1, d2}, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Collect.Logs.size(), 3u);
}

// Covers the three stages at which a main file can fail: reading, parsing and decoding.
TEST_F(LoadTest, MainFileErrors) {
  EXPECT_FALSE(Load().has_value());  // missing
  WriteFile(dir_ / "main.yml", "output: [\n");
  auto c = Load();
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().message, HasSubstr(dir_ / "main.yml"));
  // This is well-formed YAML and loads without trouble; only Decode, which knows that `system` is
  // a boolean, refuses the text.
  WriteFile(dir_ / "main.yml", std::string(kMinimal) + "  system: perhaps\n");
  c = Load();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message,
            "Failed to decode the configuration: 'collect.system' expects a boolean, got the "
            "text \"perhaps\"");
}

// The main file must be a file: a directory (or a device) given in its place is the reader's
// error, not an empty configuration, and nothing is loaded.
TEST_F(LoadTest, MainFileThatIsNoFile) {
  struct Case {
    std::string path;
    std::string want;
  };
  const std::string dir = Dir("main.d");
  // /dev/zero never ends, so the limit has to stop the reading itself. The number is
  // kMaxConfigFileBytes: 16 << 20 = 16777216.
  const Case cases[] = {
      {dir, "read " + dir + ": is a directory"},
      {"/dev/zero", "read /dev/zero: larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    auto got = loader_.Load(c.path, {}, false, nullptr);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message, c.want);
  }
  // The failure is reported only through the result: loadFile returns before it reaches its
  // notices about `collect` blocks.
  EXPECT_EQ(Drain(out_), "");
  EXPECT_EQ(Drain(err_), "");
}

// A directory in a drop-in directory whose name looks like a YAML file cannot be read; it is
// skipped like any unreadable drop-in file, and the files around it still count.
TEST_F(LoadTest, DropInThatIsADirectoryIsSkipped) {
  WriteFile(dir_ / "main.yml",
            std::string(kMinimal) + "  logs:\n    - {type: file, path: /main}\n");
  const std::string d = Dir("conf.d");
  WriteFile(d + "/10-a.yml", "collect:\n  logs:\n    - {type: file, path: /a}\n");
  fs::create_directories(d + "/20-dir.yml");
  // The pattern does not descend into directories, so this file must stay unread even though its
  // own name would match.
  WriteFile(d + "/20-dir.yml/inner.yml", "collect:\n  logs:\n    - {type: file, path: /inner}\n");
  WriteFile(d + "/30-c.yaml", "collect:\n  logs:\n    - {type: file, path: /c}\n");
  auto c = Load({d});
  ASSERT_TRUE(c.has_value()) << c.error().message;
  std::vector<std::string> paths;
  for (const auto& entry : c->Collect.Logs) paths.push_back(entry.at("path").AsString());
  EXPECT_EQ(paths, (std::vector<std::string>{"/main", "/a", "/c"}));
  // Skipping is silent, since Load discards the error of a drop-in file.
  EXPECT_EQ(Drain(out_), "");
  EXPECT_EQ(Drain(err_), "");
}

// Aliases that name the node holding them, or that multiply into more than a configuration can
// hold: the main file is refused with the reason, a drop-in file is skipped like any other file
// that cannot be read.
TEST_F(LoadTest, AliasCyclesAndAliasBombsAreRefused) {
  // Each level lists the one below ten times: l0 holds 10 texts, l1 stands for 100, and l7 for
  // 10^8. The limit of 1000000 values is passed long before that, though the text itself has only
  // eight lines.
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 8; ++i) {
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // For i = 1 this writes `*l0, *l0, ...`, ten aliases with a comma before each but the first.
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *l" : "*l") + std::to_string(i - 1);
    bomb += "]\n";
  }
  struct Case {
    std::string name;
    std::string extra;
    std::string reason;
  };
  const Case cases[] = {
      {"sequence", "a: &a [*a]\n",
       "the node at line 7, column 4 holds an alias of itself: aliases must not form a cycle"},
      {"mapping", "x: &x\n  y: *x\n",
       "the node at line 7, column 4 holds an alias of itself: aliases must not form a cycle"},
      {"bomb", bomb,
       "the document expands to more than 1000000 values (an alias counts as a copy of the node "
       "it names)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_ / "main.yml", std::string(kMinimal) + c.extra);
    auto refused = Load();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "While parsing config " + (dir_ / "main.yml") + ": " + c.reason);

    // The main file is made valid again so that the second half tests the drop-in file alone. Each
    // case has its own directory, which keeps the files of earlier cases out.
    WriteFile(dir_ / "main.yml", kMinimal);
    const std::string d = Dir("d-" + c.name);
    // The tags before the faulty part are fine by themselves. That a: b is missing from the result
    // shows that a refused file contributes nothing, not even what precedes the error.
    WriteFile(d + "/10-bad.yml", "collect:\n  tags: {a: b}\n" + c.extra);
    WriteFile(d + "/20-good.yml", "collect:\n  tags: {c: d}\n");
    auto loaded = Load({d});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(loaded->Collect.Tags, (StringMap{{"c", "d"}}));
  }
}

// The notice about repeated blocks goes to the output stream, the one about a missing block to the
// error stream.
TEST_F(LoadTest, CollectBlockNotices) {
  WriteFile(dir_ / "main.yml",
            "collect:\n  interval: 1m\noutput:\n  token: t\ncollect:\n  interval: 2m\n"
            "collect:\n  interval: 3m\n");
  auto c = Load();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Collect.Interval, "3m");
  // The block on the first line is not counted, the two others are.
  EXPECT_EQ(Drain(out_),
            "INFO: It seems like you have set several \"collect\" blocks at the "
            "root of " +
                (dir_ / "main.yml") +
                ". Notice only the last block will be considered and all others "
                "ignored.\n");

  // A separate loader and streams are used because Drain would return the first notice again from
  // out_.
  TempDir other;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Loader loader(out, err);
  WriteFile(other / "main.yml", "output:\n  token: t\n");
  ASSERT_TRUE(loader.Load(other / "main.yml", {}, false, nullptr).has_value());
  EXPECT_EQ(Drain(out), "");
  // The line starts with the local time, so a pattern is matched instead of a fixed text; it has
  // to match the whole output, which also rules out further notices.
  EXPECT_THAT(Drain(err), MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                       "INFO: There are no \"collect\" block set in .*main.yml\n"));
  std::fclose(out);
  std::fclose(err);
}

TEST_F(LoadTest, DeprecatedBlock) {
  WriteFile(dir_ / "main.yml",
            "kelvo:\n  token: old\n  send_interval: 1m\ncollect:\n  interval: 1m\n");
  auto c = Load();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Output.Token, "old");
  EXPECT_EQ(c->Output.SendInterval, "1m");
  EXPECT_EQ(c->Output.Retention.MaxEvent, 1000);  // defaults apply to the mapped block
  // Mapping replaces the whole Output record, including the limit decoded from the reader's
  // default, so TestDeprecated has to put the limit into the old block itself.
  EXPECT_EQ(c->Output.Retention.FileNumberLimit, 200);
  EXPECT_EQ(Drain(out_),
            "Some deprecated configuration options are set. They will be removed in 2.1.\n"
            "Block: kelvo\nUse 'output' property instead of old 'kelvo' property\n");

  TempDir other;
  std::FILE* out = std::tmpfile();
  // The error stream can be null here because the file below has a `collect` block and so causes
  // no notice on it.
  Loader loader(out, nullptr);
  WriteFile(other / "main.yml", "kelvo:\n  token: old\noutput:\n  token: new\ncollect: {}\n");
  auto both = loader.Load(other / "main.yml", {}, false, nullptr);
  ASSERT_TRUE(both.has_value());
  // With both blocks present, `output` wins as a whole and `kelvo` is only reported; the line
  // advising to use `output` is left out.
  EXPECT_EQ(both->Output.Token, "new");
  EXPECT_EQ(Drain(out),
            "Some deprecated configuration options are set. They will be removed in 2.1.\n"
            "Block: kelvo\n");
  std::fclose(out);
}

TEST_F(LoadTest, GetListForMerge) {
  WriteFile(dir_ / "main.yml", "collect:\n  logs: [{path: a}]\n  jolokia: {x: 1}\n");
  // loadFile fills the loader's reader without decoding, so `jolokia` can hold a map here, which
  // getListForMerge must cope with.
  ASSERT_TRUE(loader_.loadFile(dir_ / "main.yml", false, false, false).has_value());
  Reader own(nullptr);
  // Built the way loadFile builds a drop-in file's own view, with one key for each outcome: two
  // lists, a list against a map, a list with no counterpart, and a text.
  own.Merge(ParseYAML("collect:\n  logs: [{path: b}]\n  jolokia: [{name: j}]\n"
                      "  prometheus: [{name: p}]\n  databases: text\n",
                      "own")
                .value(),
            "own");
  auto logs = loader_.getListForMerge("collect.logs", own);
  ASSERT_TRUE(std::holds_alternative<List>(logs));
  // The loaded entries come first, then those of the new file. The result is only returned; the
  // reader keeps its old list.
  EXPECT_EQ(std::get<List>(logs), (List{Map{{"path", "a"}}, Map{{"path", "b"}}}));
  auto reason = [&](const std::string& key) {
    auto r = loader_.getListForMerge(key, own);
    return std::holds_alternative<NoMerge>(r) ? std::get<NoMerge>(r).reason : "list";
  };
  EXPECT_EQ(reason("collect.jolokia"), "The current data is not a list");
  EXPECT_EQ(reason("collect.prometheus"), "No merge required");
  // Replaces the first main file, which had no databases. Without a current value the answer would
  // be "No merge required", as that is checked before the types.
  WriteFile(dir_ / "main.yml", "collect:\n  databases: [{dsn: a}]\n");
  ASSERT_TRUE(loader_.loadFile(dir_ / "main.yml", false, false, false).has_value());
  EXPECT_EQ(reason("collect.databases"), "The new data is not a list");
}

}  // namespace
}  // namespace ostrel::configurator

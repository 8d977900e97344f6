/*
 * Runs the updater against a signed repository that Fixture builds, with a temporary directory in
 * place of the installed location. Fixture points the configuration at that repository, trusts its
 * root key, and puts an old executable where Env says the running one is. A test calls Init first,
 * then HasUpdate or Update, and judges the result by the bytes left at the executable's path, the
 * recorded log lines and the target requests the repository saw. Failures are injected by
 * replacing single members of Environment::files; members left empty fall back to the real
 * operations. The Updater keeps a reference to its configuration, so the Fixture has to outlive
 * it.
 */
#include "updater/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tuf_testing.h"
#include "utils/fileops_testing.h"
#include "utils/logger/logger_testing.h"

namespace ostrel::updater {
namespace {

using logger::Level;
using logger::testing::LogLine;
using logger::testing::RecordingBackend;
using platform::tuf::testing::AgentFile;
using platform::tuf::testing::Plan;
using platform::tuf::testing::Repository;
using ::testing::HasSubstr;

// The two builds differ in content, so reading the file back tells which one is in place.
const std::string kOld = "#!/bin/sh\necho old build\n";
const std::string kNew = "#!/bin/sh\necho new build 2.0.4\n";

// The members are initialised in the order of declaration: log is built from backend, so backend
// has to stay above it.
struct Fixture {
  Repository repo;
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::shared_ptr<logger::Logger> log = std::make_shared<logger::Logger>(backend);
  configurator::OutputUpdaterConfig config;
  ostrel::testing::TempDir dir;

  explicit Fixture(const std::string& files, Plan plan = {}) {
    // Callers pass JSON objects joined by commas, without brackets. Whatever the given plan held
    // in files is overwritten here; its other settings are kept.
    plan.files = "[" + files + "]";
    repo.Build(plan);
    config.Endpoint = repo.url();
    const auto key = repo.Key("root");
    // One trusted key means one root signature is enough for Init. InitRefusesWhatItCannotTrust
    // adds a second key to break this.
    config.Keys = {{.KeyType = key.keytype, .KeyVal = key.keyval}};
    ostrel::testing::WriteFile(dir / "ostrel-agent", kOld);
    // Set explicitly so that the mode does not depend on the umask; the replacement test expects
    // to find 0755 again.
    std::filesystem::permissions(dir / "ostrel-agent", std::filesystem::perms(0755));
  }

  // With arch left empty the updater compares targets with BuildArch(). The other members stay
  // empty too, so HTTP, clock and file operations are the real ones unless a test sets them.
  Environment Env(std::string arch = "") {
    Environment env;
    env.executable = dir / "ostrel-agent";
    env.arch = std::move(arch);
    return env;
  }

  // Keeps only the downloads of targets and drops the metadata requests, which occur even when
  // there is no update. An empty result therefore means that no build was asked for.
  std::vector<std::string> TargetRequests() {
    std::vector<std::string> out;
    for (const auto& r : repo.Requests()) {
      if (r.starts_with("/targets/")) out.push_back(r);
    }
    return out;
  }
};

TEST(UpdaterTest, OffersTheHighestVersionBuiltForThisPlatform) {
  const std::string files = AgentFile("a-2.0.4", "x", "linux", "amd64", "2.0.4") + "," +
                            AgentFile("a-2.1.0-arm", "x", "linux", "arm64", "2.1.0") + "," +
                            AgentFile("a-2.0.10", "x", "linux", "amd64", "2.0.10") + "," +
                            AgentFile("a-3.0.0-win", "x", "windows", "amd64", "3.0.0") + "," +
                            AgentFile("a-2.0.11-rc", "x", "linux", "amd64", "2.0.11-rc.1") + "," +
                            R"({"name":"a-9.0.0-bare","content":"x"})";
  Fixture f(files);
  struct Case {
    std::string running;
    std::string arch;
    std::string want;
  };
  // On amd64 the candidates are 2.0.4, 2.0.10 and 2.0.11-rc.1. A pre-release ranks above 2.0.10
  // but below its own release, so 2.0.3 is offered 2.0.11-rc.1 while 2.0.11 is offered nothing.
  // Build metadata does not count in the order: 2.0.10+build.7 ranks as 2.0.10. No target names
  // the architecture 386, which gives the empty text and not an error.
  const Case cases[] = {
      {"2.0.3", "amd64", "2.0.11-rc.1"},
      {"2.0.3", "arm64", "2.1.0"},
      {"2.0.11", "amd64", ""},
      {"2.0.11-rc.1", "amd64", ""},
      {"2.0.11-rc.0", "amd64", "2.0.11-rc.1"},
      {"2.1.0", "arm64", ""},
      {"2.0.10+build.7", "amd64", "2.0.11-rc.1"},
      // A running version that does not parse counts as 0.0.0.
      {"dev", "amd64", "2.0.11-rc.1"},
      {"2.0.3", "386", ""},
  };
  // The cases share one repository and one log, so the check after the loop covers the runs of all
  // of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running + " on " + c.arch);
    Updater u(f.config, f.log, c.running, f.Env(c.arch));
    ASSERT_TRUE(u.Init());
    auto got = u.HasUpdate();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
  // Targets of other platforms and without custom metadata are passed over without a word.
  EXPECT_THAT(f.backend->Lines(), ::testing::IsEmpty());
}

// The target for the other architecture has the higher version, so the answer would be 2.0.5 if
// the architecture were not compared.
TEST(UpdaterTest, OnThisMachineTheBuildArchitectureIsTheOneCompared) {
  Fixture f(AgentFile("a-2.0.4-here", "x", "linux", std::string(BuildArch()), "2.0.4") + "," +
            AgentFile("a-2.0.5-other", "x", "linux", BuildArch() == "amd64" ? "arm64" : "amd64",
                      "2.0.5"));
  Updater u(f.config, f.log, "2.0.3", f.Env());
  ASSERT_TRUE(u.Init());
  auto got = u.HasUpdate();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "2.0.4");
#if defined(__x86_64__)
  EXPECT_EQ(BuildArch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(BuildArch(), "arm64");
#endif
}

// Both unreadable targets carry a higher number than 2.0.4, so the result shows that they are
// skipped and do not stop the search. One has a leading "v" in its version, the other a number
// where custom metadata must be text. The log lines are compared without regard to order, so the
// test does not depend on the order in which targets are visited.
TEST(UpdaterTest, LogsAndSkipsTargetsItCannotRead) {
  Fixture f(
      AgentFile("a-v2.1.0", "x", "linux", "amd64", "v2.1.0") + "," +
      R"({"name":"a-odd","content":"x","custom":{"os":"linux","arch":"amd64","version":"2.2.0","size":3}})" +
      "," + AgentFile("a-2.0.4", "x", "linux", "amd64", "2.0.4"));
  Updater u(f.config, f.log, "2.0.3", f.Env("amd64"));
  ASSERT_TRUE(u.Init());
  auto got = u.HasUpdate();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "2.0.4");
  EXPECT_THAT(f.backend->Lines(),
              ::testing::UnorderedElementsAre(
                  LogLine{Level::Error, "Failed to update"},
                  LogLine{Level::Debug, "custom metadata of \"a-odd\": \"size\" is not a string"},
                  LogLine{Level::Error, "Bad target version"},
                  LogLine{Level::Debug,
                          "invalid semantic version \"v2.1.0\": version numbers must be decimal "
                          "digits"}));
}

// Runs with and without consistent snapshots, because a TUF repository that uses them puts the
// hash into the names of the target files it serves, and the download has to work either way.
TEST(UpdaterTest, ReplacesTheExecutableWithTheVerifiedBuild) {
  for (bool consistent : {true, false}) {
    SCOPED_TRACE(consistent ? "consistent" : "plain");
    Plan plan;
    plan.consistent = consistent;
    Fixture f(AgentFile("ostrel-agent-2.0.4", kNew, "linux", "amd64", "2.0.4"), plan);
    Updater u(f.config, f.log, "2.0.3", f.Env("amd64"));
    ASSERT_TRUE(u.Init());
    EXPECT_TRUE(u.Update());
    EXPECT_EQ(ostrel::testing::ReadFile(f.dir / "ostrel-agent"), kNew);
    struct stat st {};
    ASSERT_EQ(stat((f.dir / "ostrel-agent").c_str(), &st), 0);
    // The mask keeps the set-ID and sticky bits in the comparison, so a stray one would fail the
    // test too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Nothing but the executable is left in its directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.dir.path()),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_TRUE(f.backend->Has(Level::Info, "Update to version \"2.0.4\""));
  }
}

// An equal version is not newer. Update still returns true, since nothing needed doing, and it
// neither downloads nor logs.
TEST(UpdaterTest, NothingNewerMeansNothingDownloaded) {
  Fixture f(AgentFile("ostrel-agent-2.0.3", kNew, "linux", "amd64", "2.0.3"));
  Updater u(f.config, f.log, "2.0.3", f.Env("amd64"));
  ASSERT_TRUE(u.Init());
  EXPECT_TRUE(u.Update());
  EXPECT_EQ(ostrel::testing::ReadFile(f.dir / "ostrel-agent"), kOld);
  EXPECT_THAT(f.TargetRequests(), ::testing::IsEmpty());
  EXPECT_THAT(f.backend->Lines(), ::testing::IsEmpty());
}

// The command reports only that the update failed; the reason is logged at debug level.
TEST(UpdaterTest, SaysWhyTheRepositoryCouldNotBeRead) {
  Fixture f(AgentFile("ostrel-agent-2.0.4", kNew, "linux", "amd64", "2.0.4"));
  Updater u(f.config, f.log, "2.0.3", f.Env("amd64"));
  ASSERT_TRUE(u.Init());
  // The repository is rebuilt only after Init has succeeded, so the failure comes from the refresh
  // inside Update. The new timestamp is signed with the key "targ", which is not a timestamp key,
  // hence 0 valid signatures of 1 needed. No version gets chosen, so the log has no "Update to
  // version" line.
  Plan plan;
  plan.files = "[" + AgentFile("ostrel-agent-2.0.4", kNew, "linux", "amd64", "2.0.4") + "]";
  plan.timestamp = R"("version":2,"signers":["targ"])";
  f.repo.Build(plan);
  EXPECT_FALSE(u.Update());
  EXPECT_EQ(ostrel::testing::ReadFile(f.dir / "ostrel-agent"), kOld);
  EXPECT_THAT(f.backend->Lines(),
              ::testing::ElementsAre(LogLine{
                  Level::Debug, "timestamp.json: signed by 0 of the timestamp keys, 1 needed"}));
}

TEST(UpdaterTest, LeavesTheExecutableUntouchedWhenTheDownloadIsNotTheSignedFile) {
  struct Case {
    std::string name;
    std::string served;
    std::string wantDebug;
  };
  std::string sameLength = kNew;
  // Turns "echo" into "ecXo" in the second line. The length stays as signed, so only the hash can
  // tell the difference.
  sameLength[12] = 'X';
  const Case cases[] = {
      {"other bytes", sameLength, "ostrel-agent-2.0.4: sha256 hash does not match"},
      {"longer", kNew + "more", "response body larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "content" is what the metadata signs, "served" is what the server sends for it. In the
    // second case the body has four bytes more than the signed length and is refused for its size.
    Fixture f(fmt::format(R"({{"name":"ostrel-agent-2.0.4","content":{},"served":{},)"
                          R"("custom":{{"os":"linux","arch":"amd64","version":"2.0.4"}}}})",
                          platform::tuf::testing::JSONString(kNew),
                          platform::tuf::testing::JSONString(c.served)));
    Updater u(f.config, f.log, "2.0.3", f.Env("amd64"));
    ASSERT_TRUE(u.Init());
    EXPECT_FALSE(u.Update());
    EXPECT_EQ(ostrel::testing::ReadFile(f.dir / "ostrel-agent"), kOld);
    auto lines = f.backend->Lines();
    // The lines are picked by index below, so a wrong count has to end the test here.
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], (LogLine{Level::Info, "Update to version \"2.0.4\""}));
    EXPECT_EQ(lines[1], (LogLine{Level::Error, "Failed to download new version"}));
    EXPECT_THAT(lines[2].message, HasSubstr(c.wantDebug));
  }
}

// The executable is opened for its backup before anything is fetched. When that fails, the update
// ends with no target request and without the line that announces the new version.
TEST(UpdaterTest, WithoutABackupNothingIsDownloaded) {
  Fixture f(AgentFile("ostrel-agent-2.0.4", kNew, "linux", "amd64", "2.0.4"));
  Environment env = f.Env("amd64");
  env.executable = f.dir / "missing";
  Updater u(f.config, f.log, "2.0.3", env);
  ASSERT_TRUE(u.Init());
  EXPECT_FALSE(u.Update());
  EXPECT_THAT(f.backend->Lines(),
              ::testing::ElementsAre(LogLine{Level::Error, "Failed to backup content binary"},
                                     LogLine{Level::Debug, "open " + (f.dir / "missing") +
                                                               ": no such file or directory"}));
  EXPECT_THAT(f.TargetRequests(), ::testing::IsEmpty());
}

// The new executable, and the old one put back after a failed replacement, keep the old one's
// permission, less set-ID bits, and, for a process that may give files away, its owner and group.
TEST(UpdaterTest, TheExecutableKeepsItsPermissionAndOwner) {
  struct Case {
    std::string name;
    uint32_t mode;
    bool otherOwner;   // the executable belongs to user 4242, group 4343
    bool failReplace;  // the new file is moved in, then the move reports a failure
    uint32_t wantMode;
  };
  // Mode 04755 is expected back as 0755 because the set-user-ID bit is not carried over to the new
  // file. The last case checks the restored old executable instead of the new one.
  const Case cases[] = {
      {"group and owner only", 0750, false, false, 0750},
      {"set-user-ID", 04755, false, false, 0755},
      {"another owner", 0700, true, false, 0700},
      {"old executable put back", 0750, true, true, 0750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a privileged process may give a file to another user, in the test as in the updater.
    if (c.otherOwner && ::geteuid() != 0) continue;
    Fixture f(AgentFile("ostrel-agent-2.0.4", kNew, "linux", "amd64", "2.0.4"));
    const std::string exe = f.dir / "ostrel-agent";
    if (c.otherOwner) {
      ASSERT_EQ(::chown(exe.c_str(), 4242, 4343), 0);
    }
    // The mode is set after the owner because chown can clear the set-ID bits.
    ASSERT_EQ(::chmod(exe.c_str(), c.mode), 0);
    Environment env = f.Env("amd64");
    int replaces = 0;
    if (c.failReplace) {
      env.files.replaceFile = [&](const std::string& from, const std::string& to) -> Result<> {
        // The first call really moves the new file in and then reports an error, so the updater
        // has to put the old one back over it. That restoring move is the second call: replaces
        // becomes 2 and the real result is returned. A real failure is passed on at once and not
        // counted.
        if (auto r = utils::LocalFileOps().replaceFile(from, to); !r || ++replaces > 1) return r;
        return Fail("rename: input/output error");
      };
    }
    Updater u(f.config, f.log, "2.0.3", env);
    ASSERT_TRUE(u.Init());
    EXPECT_EQ(u.Update(), !c.failReplace);
    EXPECT_EQ(ostrel::testing::ReadFile(exe), c.failReplace ? kOld : kNew);
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.wantMode);
    // Without the change of owner the files belong to the user running the test, so that user is
    // expected.
    EXPECT_EQ(st.st_uid, c.otherOwner ? 4242u : ::geteuid());
    EXPECT_EQ(st.st_gid, c.otherOwner ? 4343u : ::getegid());
  }
}

// The new file is written into a temporary of this run's own making: a file another run is
// writing, or a link planted beside the executable, at the name the updater chose is neither
// written into nor written through, moved or removed.
TEST(UpdaterTest, TheTemporaryIsANewFileOfItsOwn) {
  struct Case {
    std::string name;
    bool link;  // a symbolic link to another file; else another run's file
  };
  const Case cases[] = {{"link to another file", true}, {"another run's file", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(AgentFile("ostrel-agent-2.0.4", kNew, "linux", "amd64", "2.0.4"));
    const std::string other = f.dir / "other";
    ostrel::testing::WriteFile(other, "other");
    Environment env = f.Env("amd64");
    std::vector<std::string> taken;
    // The obstacle is planted at exactly the chosen name, just before the real creation runs. The
    // random part of the name cannot help here; only a creation that refuses existing names can.
    env.files.createFileAs = [&](const std::string& path, const utils::NewFile& how) {
      taken.push_back(path);
      if (c.link) {
        EXPECT_EQ(::symlink(other.c_str(), path.c_str()), 0);
      } else {
        EXPECT_EQ(::link(other.c_str(), path.c_str()), 0);
      }
      return utils::LocalFileOps().createFileAs(path, how);
    };
    Updater u(f.config, logger::Discard(), "2.0.3", env);
    ASSERT_TRUE(u.Init());
    EXPECT_FALSE(u.Update());
    EXPECT_EQ(ostrel::testing::ReadFile(f.dir / "ostrel-agent"), kOld);
    // Both the symbolic and the hard link lead to this file, so a write through either would
    // change its content.
    EXPECT_EQ(ostrel::testing::ReadFile(other), "other");
    ASSERT_FALSE(taken.empty());
    for (const std::string& path : taken) {
      // symlink_status looks at the link itself and does not follow it, so this proves that the
      // planted name is still there.
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << path;
    }
  }
}

// Two updates of one executable at once both succeed: neither truncates, moves or removes the
// other's temporary.
TEST(UpdaterTest, TwoUpdatesAtOnceDoNotShareATemporary) {
  Fixture f(AgentFile("ostrel-agent-2.0.4", kNew, "linux", "amd64", "2.0.4"));
  // The second updater has its own Environment with the real file operations, so its replacement
  // does not pass through the hook below.
  Updater second(f.config, f.log, "2.0.3", f.Env("amd64"));
  ASSERT_TRUE(second.Init());
  Environment env = f.Env("amd64");
  bool secondDone = false;
  // The second update runs whole while the first has its new file written, before the rename.
  env.files.replaceFile = [&](const std::string& from, const std::string& to) {
    // The flag is set before the nested update starts, so that update runs once even if the first
    // updater calls the hook again.
    if (!secondDone) {
      secondDone = true;
      EXPECT_TRUE(second.Update());
    }
    return utils::LocalFileOps().replaceFile(from, to);
  };
  Updater first(f.config, f.log, "2.0.3", env);
  ASSERT_TRUE(first.Init());
  EXPECT_TRUE(first.Update());
  EXPECT_TRUE(secondDone);
  EXPECT_EQ(ostrel::testing::ReadFile(f.dir / "ostrel-agent"), kNew);
  // Nothing but the executable is left in its directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// The mode and owner of the old executable are needed to create the new one, so a failing stat
// ends the update before the download. It is logged under the same message as an unreadable
// executable, with the cause at debug level.
TEST(UpdaterTest, WithoutThePermissionOfTheExecutableNothingIsDownloaded) {
  Fixture f(AgentFile("ostrel-agent-2.0.4", kNew, "linux", "amd64", "2.0.4"));
  Environment env = f.Env("amd64");
  env.files.statFile = [](const std::string& path) -> Result<utils::FileAttributes> {
    return SysFail("stat", path, EACCES);
  };
  Updater u(f.config, f.log, "2.0.3", env);
  ASSERT_TRUE(u.Init());
  EXPECT_FALSE(u.Update());
  EXPECT_EQ(ostrel::testing::ReadFile(f.dir / "ostrel-agent"), kOld);
  EXPECT_THAT(f.backend->Lines(),
              ::testing::ElementsAre(LogLine{Level::Error, "Failed to backup content binary"},
                                     LogLine{Level::Debug, "stat " + (f.dir / "ostrel-agent") +
                                                               ": permission denied"}));
  EXPECT_THAT(f.TargetRequests(), ::testing::IsEmpty());
}

// A crash at any step of the replacement, whatever the disk kept of what was not synced, leaves
// one whole executable at the path: the old one or the new one.
TEST(UpdaterTest, ACrashAtAnyStepLeavesAWholeExecutable) {
  using utils::testing::CrashingFileSystem;
  Fixture f(AgentFile("ostrel-agent-2.0.4", kNew, "linux", "amd64", "2.0.4"));
  // This path exists only inside the simulated file system; nothing is touched on the real disk.
  const std::string path = "/opt/ostrel/ostrel-agent";
  bool sawNew = false, sawOld = false;
  // Each round lets the update get one step further before the crash. The loop ends with the first
  // step count at which the update runs to its end without crashing.
  for (int steps = 0;; ++steps) {
    bool crashed = false;
    for (const auto& outcome : CrashingFileSystem::Outcomes()) {
      SCOPED_TRACE(fmt::format("crash after {} steps, {}", steps, outcome.description));
      auto fs = CrashingFileSystem::New();
      fs->Put(path, kOld);
      Environment env;
      env.executable = path;
      env.arch = "amd64";
      env.files = fs->Ops();
      fs->CrashAfter(steps);
      Updater u(f.config, logger::Discard(), "2.0.3", env);
      ASSERT_TRUE(u.Init());
      (void)u.Update();
      crashed = fs->Crashed();
      // Applied even when the update finished, so a loss of power right after the last step is
      // covered as well.
      fs->Crash(outcome.loss, outcome.names);
      auto left = fs->Ops().readFile(path, 1 << 20);
      ASSERT_TRUE(left) << left.error().message;
      EXPECT_THAT(*left, ::testing::AnyOf(kOld, kNew));
      (*left == kNew ? sawNew : sawOld) = true;
    }
    if (!crashed) break;
  }
  // Guards the test itself: if one of the two builds never appeared, the crashes would not have
  // fallen on both sides of the replacement.
  EXPECT_TRUE(sawOld && sawNew);
}

TEST(UpdaterTest, AFailedWriteKeepsTheOldExecutable) {
  Fixture f(AgentFile("ostrel-agent-2.0.4", kNew, "linux", "amd64", "2.0.4"));
  Environment env = f.Env("amd64");
  std::string tried;
  env.files.createFileAs =
      [&tried](const std::string& path,
               const utils::NewFile&) -> Result<std::unique_ptr<utils::WritableFile>> {
    // Keeps the name the updater chose, which is partly random and is needed for the expected log
    // line.
    tried = path;
    return SysFail("open", path, ENOSPC);
  };
  Updater u(f.config, f.log, "2.0.3", env);
  ASSERT_TRUE(u.Init());
  EXPECT_FALSE(u.Update());
  EXPECT_EQ(ostrel::testing::ReadFile(f.dir / "ostrel-agent"), kOld);
  EXPECT_THAT(
      f.backend->Lines(),
      ::testing::ElementsAre(LogLine{Level::Info, "Update to version \"2.0.4\""},
                             LogLine{Level::Error, "Failed to write new binary"},
                             LogLine{Level::Debug, "open " + tried + ": no space left on device"}));
  // The temporary lies beside the executable because a rename works only within one file system.
  // Only the fixed part of the name can be compared.
  EXPECT_THAT(tried, ::testing::StartsWith(f.dir / "ostrel-agent.update-"));
}

TEST(UpdaterTest, InitRefusesWhatItCannotTrust) {
  Plan plan;
  // Adds the key "other", which exists in the repository but does not sign the root metadata.
  plan.keys = R"({"root":"ed25519","other":"ed25519","ts":"ecdsa","snap":"rsa","targ":"ed25519"})";
  Fixture f(AgentFile("ostrel-agent-2.0.4", kNew, "linux", "amd64", "2.0.4"), plan);
  struct Case {
    std::string name;
    std::function<void(configurator::OutputUpdaterConfig&)> change;
    std::string want;
  };
  // With "other" added there are two configured keys and one valid signature, so the root is
  // refused: each configured key must have signed. The other two cases damage the endpoint and the
  // key type.
  const Case cases[] = {
      {"second key that did not sign",
       [&](configurator::OutputUpdaterConfig& c) {
         auto k = f.repo.Key("other");
         c.Keys.push_back({.KeyType = k.keytype, .KeyVal = k.keyval});
       },
       "root.json: signed by 1 of the configured root keys, 2 needed"},
      {"endpoint not http", [](configurator::OutputUpdaterConfig& c) { c.Endpoint = "ftp://x"; },
       "invalid update repository URL \"ftp://x\""},
      {"unknown key type", [](configurator::OutputUpdaterConfig& c) { c.Keys[0].KeyType = "dsa"; },
       "unsupported key type \"dsa\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so the changes do not add up. The copy has to live as long
    // as the Updater, which refers to it.
    configurator::OutputUpdaterConfig config = f.config;
    c.change(config);
    Updater u(config, f.log, "2.0.3", f.Env("amd64"));
    auto got = u.Init();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
    // After a failed Init the updater must answer with an error and not go on without a trusted
    // client.
    EXPECT_FALSE(u.HasUpdate());
  }
}

// Content appended by several writes comes back joined. After Delete even the bytes already
// received are refused, so a rejected download cannot be taken for a build.
TEST(UpdateWriterTest, DeleteMakesTheContentInvalid) {
  UpdateWriter w;
  ASSERT_TRUE(w.Write("ab"));
  ASSERT_TRUE(w.Write("cd"));
  auto content = w.GetContent();
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "abcd");
  w.Delete();
  auto after = w.GetContent();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "Invalid content");
}

}  // namespace
}  // namespace ostrel::updater

// The self-update command through the executable: a copy of the agent replaces itself with the
// newest build of a signed update repository (built by @tufjs/models, served on loopback), and
// every outcome is reported in the command's own words.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tuf_testing.h"
#include "support/testsupport.h"

namespace ostrel {
namespace {

using platform::tuf::testing::AgentFile;
using platform::tuf::testing::JSONString;
using platform::tuf::testing::Plan;
using platform::tuf::testing::Repository;
using ::testing::HasSubstr;
using testing::TempDir;

std::string EscapeNewlines(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// The build the repository offers: it answers `version` as an agent of that version would.
const std::string kNewVersion = "99.0.0";
const std::string kNewVersionText =
    "Ostrel Agent\n\nVersion: " + kNewVersion + "\nBuild: \nBuild date: 20990101.000000\n";
// printf turns each backslash-n of its format into a line break.
const std::string kNewBuild =
    "#!/bin/sh\n[ \"$1\" = version ] && printf '" + EscapeNewlines(kNewVersionText) + "'\n";

// The executable under test is large (a sanitized build is over 100 MB), so it is copied once
// for the whole program and each case gets a hard link to that copy. A replacement renames a new
// file over the case's link, which changes that directory entry only and leaves the copy as it
// was for the next case.
const std::string& SharedAgentCopy() {
  static TempDir dir;
  static const std::string copy = [] {
    std::string path = dir / "ostrel-agent";
    std::filesystem::copy_file(testing::AgentBinary(), path);
    return path;
  }();
  return copy;
}

// What shows that a file was neither written nor replaced: the same inode, with the size and the
// modification and change times it had (a write or a change of mode moves the times, a rename
// over the path brings another inode).
std::string FileIdentity(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return fmt::format("{}: {}", path, std::strerror(errno));
  return fmt::format("inode {}:{}, {} bytes, modified {}.{:09}, changed {}.{:09}", st.st_dev,
                     st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// Whether two files hold the same bytes, compared a block at a time rather than read whole.
bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
    if (fa.gcount() < static_cast<std::streamsize>(ba.size())) return true;
  }
}

struct Agent {
  TempDir dir;
  std::string exe = dir / "ostrel-agent";
  std::string identity;

  Agent(const Repository& repo, const std::vector<std::string>& keyNames,
        const std::string& endpoint = "") {
    std::filesystem::create_hard_link(SharedAgentCopy(), exe);
    identity = FileIdentity(exe);
    std::string keys;
    for (const auto& name : keyNames) {
      auto key = repo.Key(name);
      keys += fmt::format("    - keytype: {}\n      keyval:\n        public: {}\n", key.keytype,
                          key.keyval.at("public"));
    }
    testing::WriteFile(dir / "agent.yml",
                       "collect:\n  hostname: test-host\n  interval: 1h\n"
                       "output:\n  token: tok\n  send_interval: 1h\n  send_max_events: 1000\n"
                       "  data_endpoint: http://127.0.0.1:1/v1\n  updater:\n    endpoint: " +
                           (endpoint.empty() ? repo.url() : endpoint) + "\n    keys:\n" + keys);
  }

  // The executable is the file the case started with, holding the bytes of the build under test.
  ::testing::AssertionResult Untouched() const {
    if (auto now = FileIdentity(exe); now != identity) {
      return ::testing::AssertionFailure() << exe << " was " << identity << ", now " << now;
    }
    if (!SameBytes(exe, testing::AgentBinary())) {
      return ::testing::AssertionFailure()
             << exe << " no longer holds the bytes of " << testing::AgentBinary();
    }
    return ::testing::AssertionSuccess();
  }

  testing::ProcessResult Run(std::vector<std::string> flags) {
    std::vector<std::string> argv = {
        exe, "self-update", "-c", dir / "agent.yml", "--config-dir", dir / "none"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return testing::Run(argv);
  }
};

std::string NewBuildFile(const std::string& version = kNewVersion,
                         const std::string& os = "linux") {
#if defined(__aarch64__)
  const std::string arch = "arm64";
#else
  const std::string arch = "amd64";
#endif
  return AgentFile("ostrel-agent-" + version, kNewBuild, os, arch, version);
}

TEST(SelfUpdateTest, ReplacesTheExecutableAndTheNewOneRuns) {
  Repository repo;
  Plan plan;
  plan.files = "[" + NewBuildFile() + "]";
  repo.Build(plan);
  Agent agent(repo, {"root"});

  auto test = agent.Run({"--test"});
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_EQ(test.out, "The version " + kNewVersion + " is available\n");
  EXPECT_TRUE(agent.Untouched());

  auto update = agent.Run({});
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(update.out, "");
  auto version = testing::Run({agent.exe, "version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, kNewVersionText);
}

TEST(SelfUpdateTest, VerboseRunTellsWhichVersionIsInstalled) {
  Repository repo;
  Plan plan;
  plan.files = "[" + NewBuildFile() + "]";
  repo.Build(plan);
  Agent agent(repo, {"root"});
  auto update = agent.Run({"-v"});
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_THAT(update.out, HasSubstr("Update to version \"" + kNewVersion + "\"\n"));
  EXPECT_EQ(testing::Run({agent.exe, "version"}).out, kNewVersionText);
}

// Nothing newer for this platform: --test names no version, and an update does nothing.
TEST(SelfUpdateTest, NothingToInstall) {
  struct Case {
    std::string name;
    std::string files;
    std::string verboseLine;  // what -v shows, if anything
  };
  const Case cases[] = {
      {"same version", NewBuildFile(OSTREL_VERSION), ""},
      {"leading v", NewBuildFile("v" + kNewVersion), "Bad target version\n"},
      {"other system", NewBuildFile(kNewVersion, "windows"), ""},
      {"other processor", AgentFile("ostrel-agent-x", kNewBuild, "linux", "s390x", kNewVersion),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    Plan plan;
    plan.files = "[" + c.files + "]";
    repo.Build(plan);
    Agent agent(repo, {"root"});
    auto test = agent.Run({"--test", "-v"});
    EXPECT_EQ(test.status, 0) << test.err;
    EXPECT_THAT(test.out, ::testing::EndsWith("The version  is available\n"));
    if (!c.verboseLine.empty()) {
      EXPECT_THAT(test.out, HasSubstr(c.verboseLine));
    }
    auto update = agent.Run({});
    EXPECT_EQ(update.status, 0) << update.err;
    EXPECT_TRUE(agent.Untouched());
  }
}

// Each failure ends in the command's message (standard error, status 1), with the reason shown
// by -v, and leaves the executable as it was.
TEST(SelfUpdateTest, FailuresLeaveTheExecutableAsItWas) {
  struct Case {
    std::string name;
    std::function<Plan()> plan;
    std::vector<std::string> keys;
    std::vector<std::string> flags;
    std::string endpoint;
    std::string message;
    std::string reason;
  };
  const Case cases[] = {
      {"root signed by one of two configured keys",
       [] {
         Plan p;
         p.keys =
             R"({"root":"ed25519","other":"ed25519","ts":"ecdsa","snap":"rsa","targ":"ed25519"})";
         p.files = "[" + NewBuildFile() + "]";
         return p;
       },
       {"root", "other"},
       {},
       "",
       "Cannot initialize the updater",
       "root.json: signed by 1 of the configured root keys, 2 needed"},
      {"endpoint not starting with http",
       [] {
         Plan p;
         p.files = "[" + NewBuildFile() + "]";
         return p;
       },
       {"root"},
       {},
       "ftp://127.0.0.1/repo",
       "Cannot initialize the updater",
       "invalid update repository URL \"ftp://127.0.0.1/repo\""},
      {"expired timestamp, --test",
       [] {
         Plan p;
         p.files = "[" + NewBuildFile() + "]";
         p.timestamp += R"(,"expires":-60)";
         return p;
       },
       {"root"},
       {"--test"},
       "",
       "Cannot get the information for last version available",
       "timestamp.json: expired at"},
      {"expired snapshot",
       [] {
         Plan p;
         p.files = "[" + NewBuildFile() + "]";
         p.snapshot += R"(,"expires":-60)";
         return p;
       },
       {"root"},
       {},
       "",
       "Cannot update the Ostrel Agent",
       ""},
      {"target bytes not the signed ones",
       [] {
         Plan p;
         std::string served = kNewBuild;
         served[served.size() - 2] = 'X';
         p.files = fmt::format(
             R"([{{"name":"b","content":{},"served":{},"custom":{{"os":"linux","arch":"amd64","version":"{}"}}}}])",
             JSONString(kNewBuild), JSONString(served), kNewVersion);
         return p;
       },
       {"root"},
       {},
       "",
       "Cannot update the Ostrel Agent",
       "b: sha256 hash does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    repo.Build(c.plan());
    Agent agent(repo, c.keys, c.endpoint);
    for (bool verbose : {false, true}) {
      std::vector<std::string> flags = c.flags;
      if (verbose) flags.push_back("-v");
      auto r = agent.Run(flags);
      EXPECT_EQ(r.status, 1);
      EXPECT_THAT(r.err, ::testing::EndsWith("\n" + c.message + "\n"));
      if (verbose && !c.reason.empty()) {
        EXPECT_THAT(r.out, HasSubstr(c.reason));
      }
      if (!verbose) {
        EXPECT_EQ(r.out, "");
      }
      EXPECT_TRUE(agent.Untouched());
    }
  }
}

}  // namespace
}  // namespace ostrel

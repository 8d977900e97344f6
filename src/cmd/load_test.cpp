/*
 * Runs loadConfiguration against real files in a scratch directory and checks which later changes
 * to them reach the running program. Each test writes a configuration, loads it through the
 * fixture's loader and then alters the files. Reloads arrive on another thread, so a test waits
 * either for the fake program to count one or for the expected notice to appear in the shared
 * output stream. A refused change never reaches the program, which leaves its notice as the only
 * sign that it was handled.
 */
#include "cmd/load.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteFile;

// Stands in for the running agent: records what a reload hands over.
class FakeProgram final : public program::Reloadable {
 public:
  void SetConfiguration(const configurator::Configurator& config) override {
    std::lock_guard lock(mu_);
    configs_.push_back(config);
  }
  void SetLogging(std::shared_ptr<logger::Logger> logger,
                  std::shared_ptr<logger::MultiLoggerBackend> backend) override {
    std::lock_guard lock(mu_);
    // Counts only the calls where both pointers are set, so a reload that hands over half of the
    // logging shows up as a missing count.
    logging_ += logger && backend ? 1 : 0;
  }
  void Autoreload(const configurator::Configurator& config) override {
    std::lock_guard lock(mu_);
    reloads_.push_back(config);
    // A reload calls this last, after SetConfiguration and SetLogging, so a test woken here can
    // check the logging count without waiting again.
    cv_.notify_all();
  }

  // Waits until n reloads happened; false after the time-out.
  bool WaitReloads(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    // The predicate looks at the total since construction, so a reload that finished before the
    // wait began still counts, and n is cumulative: the second reload is awaited with 2.
    return cv_.wait_for(lock, timeout, [&] { return reloads_.size() >= n; });
  }
  size_t Reloads() {
    std::lock_guard lock(mu_);
    return reloads_.size();
  }
  configurator::Configurator Last() {
    std::lock_guard lock(mu_);
    // Needs at least one recorded reload, since back() on an empty vector is undefined; call it
    // after a successful WaitReloads.
    return reloads_.back();
  }
  int Logging() {
    std::lock_guard lock(mu_);
    return logging_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<configurator::Configurator> configs_, reloads_;
  int logging_ = 0;
};

// With an empty token the text is still valid YAML but names neither token nor gateway, so it
// loads and then fails validation. That separates a validation refusal from a parse error.
std::string Config(const std::string& token, bool auto_reload = true) {
  return "agent:\n  auto_reload: " + std::string(auto_reload ? "true" : "false") +
         "\noutput:\n  token: " + token +
         "\n  send_interval: 5m\n  send_max_events: 10\ncollect:\n  interval: 1m\n"
         "logger:\n  filename: /dev/null\n";
}

// Rewrites a file in place, as an editor saving over it does.
void Rewrite(const std::string& path, const std::string& content) {
  WriteFile(path, content);
}

// A scratch stream that the reload thread appends to while the test reads it back: in append
// mode every write lands at the end, wherever the reader left the position.
std::FILE* AppendingTmpfile() {
  // A writable array, because mkstemp puts the chosen name into it.
  char name[] = "/tmp/ostrel-notices-XXXXXX";
  int fd = mkstemp(name);
  // The open descriptor keeps the nameless file alive until fclose, so nothing is left behind in
  // /tmp.
  unlink(name);
  return fdopen(fd, "a+");
}

class ReloadTest : public ::testing::Test {
 protected:
  ReloadTest() : out_(AppendingTmpfile()), loader_(out_, nullptr) {}
  ~ReloadTest() override {
    // Watching ends before the stream is closed and before program_ is destroyed, as the reload
    // callback uses both.
    loader_.StopWatching();
    std::fclose(out_);
  }
  std::string Out() {
    std::fflush(out_);
    // Reading restarts at the beginning each time, so the result holds every notice since the
    // fixture was built, not just the new ones.
    std::rewind(out_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
  }

  // Waits until the notices printed so far are exactly `expected`.
  bool WaitOut(const std::string& expected) {
    // 500 rounds of 10 ms give about 5 seconds, the same limit as WaitReloads.
    for (int i = 0; i < 500; ++i) {
      if (Out() == expected) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempDir dir_;
  // Declared before loader_, which is constructed from it; members are initialised in declaration
  // order.
  std::FILE* out_;
  configurator::Loader loader_;
  FakeProgram program_;
};

TEST_F(ReloadTest, MissingFile) {
  auto c = loadConfiguration(dir_ / "nope.yml", {}, &program_, loader_, out_);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message,
            "The configuration file \"" + (dir_ / "nope.yml") + "\" doesn't exists");
}

TEST_F(ReloadTest, InvalidConfigurationFailsValidation) {
  WriteFile(dir_ / "main.yml", Config(""));
  auto c = loadConfiguration(dir_ / "main.yml", {}, &program_, loader_, out_);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "Either a Ostrel Cloud Platform token or a gateway URL must be set");
}

TEST_F(ReloadTest, WritingInPlaceReloadsAndInvalidChangesAreRefused) {
  std::filesystem::create_directories(dir_.path() / "conf.d");
  WriteFile(dir_ / "conf.d/extra.yml", "collect:\n  tags: {dc: one}\n");
  WriteFile(dir_ / "main.yml", Config("first"));
  auto c = loadConfiguration(dir_ / "main.yml", {dir_ / "conf.d"}, &program_, loader_, out_);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->Output.Token, "first");

  Rewrite(dir_ / "main.yml", Config("second"));
  ASSERT_TRUE(program_.WaitReloads(1));
  EXPECT_EQ(program_.Last().Output.Token, "second");
  EXPECT_EQ(program_.Logging(), 1);

  // A watched drop-in file reloads too, and everything is read again from scratch.
  Rewrite(dir_ / "conf.d/extra.yml", "collect:\n  tags: {dc: two}\n");
  ASSERT_TRUE(program_.WaitReloads(2));
  EXPECT_EQ(program_.Last().Collect.Tags, (configurator::StringMap{{"dc", "two"}}));
  EXPECT_EQ(program_.Last().Output.Token, "second");

  // An invalid configuration is refused: the program hears nothing.
  Rewrite(dir_ / "main.yml", Config(""));
  // Waiting for this notice before the next write keeps the two bad versions apart; written back
  // to back, the first might be read only after the second had replaced it.
  ASSERT_TRUE(WaitOut("The agent is not reloaded\n"));
  Rewrite(dir_ / "main.yml", "output: [\n");
  // A file that does not parse gives two lines, one that only fails validation gives one; the
  // expected text also repeats the earlier notice.
  ASSERT_TRUE(
      WaitOut("The agent is not reloaded\nError reading the new configuration\n"
              "The agent is not reloaded\n"));
  Rewrite(dir_ / "main.yml", Config("third"));
  ASSERT_TRUE(program_.WaitReloads(3));
  EXPECT_EQ(program_.Last().Output.Token, "third");
  // Five writes, two of them refused, leave three reloads.
  EXPECT_EQ(program_.Reloads(), 3u);
  EXPECT_EQ(Out(),
            "The agent is not reloaded\n"
            "Error reading the new configuration\nThe agent is not reloaded\n");
}

TEST_F(ReloadTest, AliasCycleSavedIsRefusedAndTheAgentGoesOn) {
  WriteFile(dir_ / "main.yml", Config("first"));
  ASSERT_TRUE(loadConfiguration(dir_ / "main.yml", {}, &program_, loader_, out_).has_value());
  // The anchor a is used inside its own sequence; the next case does the same through a mapping.
  // Both must fail in loading, not recurse without end.
  Rewrite(dir_ / "main.yml", Config("second") + "a: &a [*a]\n");
  ASSERT_TRUE(WaitOut("Error reading the new configuration\nThe agent is not reloaded\n")) << Out();
  Rewrite(dir_ / "main.yml", Config("third") + "x: &x\n  y: *x\n");
  ASSERT_TRUE(
      WaitOut("Error reading the new configuration\nThe agent is not reloaded\n"
              "Error reading the new configuration\nThe agent is not reloaded\n"))
      << Out();
  EXPECT_EQ(program_.Reloads(), 0u);
  Rewrite(dir_ / "main.yml", Config("fourth"));
  ASSERT_TRUE(program_.WaitReloads(1));
  EXPECT_EQ(program_.Last().Output.Token, "fourth");
}

TEST_F(ReloadTest, ReplacingByRenameDoesNotReload) {
  WriteFile(dir_ / "main.yml", Config("first"));
  ASSERT_TRUE(loadConfiguration(dir_ / "main.yml", {}, &program_, loader_, out_).has_value());
  WriteFile(dir_ / "new.yml", Config("renamed"));
  std::filesystem::rename(dir_ / "new.yml", dir_ / "main.yml");
  // A later write in place is the first reload, and it reads the renamed file's successor.
  Rewrite(dir_ / "main.yml", Config("written"));
  ASSERT_TRUE(program_.WaitReloads(1));
  EXPECT_EQ(program_.Last().Output.Token, "written");
  // Leaves time for a late reload caused by the rename, which would raise the count to 2.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(program_.Reloads(), 1u);
}

TEST_F(ReloadTest, NoWatchWithoutAutoReloadOrProgram) {
  // Turned on only in a drop-in file: no watch.
  std::filesystem::create_directories(dir_.path() / "conf.d");
  WriteFile(dir_ / "conf.d/on.yml", "agent:\n  auto_reload: true\n");
  WriteFile(dir_ / "main.yml", Config("first", false));
  auto c = loadConfiguration(dir_ / "main.yml", {dir_ / "conf.d"}, &program_, loader_, out_);
  ASSERT_TRUE(c.has_value());
  // The merged configuration does have the switch on, so the missing reload below shows that the
  // drop-in's value does not start a watch.
  EXPECT_TRUE(c->Agent.AutoReload);
  Rewrite(dir_ / "main.yml", Config("second", false));
  // Success here means the full 500 ms pass without a reload.
  EXPECT_FALSE(program_.WaitReloads(1, 500ms));

  // Watching on, but no program to reload (ping, sample, self-update).
  TempDir other;
  configurator::Loader loader(out_, nullptr);
  WriteFile(other / "main.yml", Config("first"));
  ASSERT_TRUE(loadConfiguration(other / "main.yml", {}, nullptr, loader, out_).has_value());
  Rewrite(other / "main.yml", Config("second"));
  std::this_thread::sleep_for(300ms);
  loader.StopWatching();
  EXPECT_EQ(Out(), "");
}

}  // namespace
}  // namespace ostrel::cmd

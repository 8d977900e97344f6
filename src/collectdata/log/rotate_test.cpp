// Rotation by the real logrotate while a writer keeps appending: every line must come out once,
// in order.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collectdata/log/manager.h"
#include "support/testsupport.h"

namespace ostrel::collectdata::log {
namespace {

using namespace std::chrono_literals;

// logrotate lives in sbin, which an ordinary user's PATH may lack.
std::string FindLogrotate() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  dirs.insert(dirs.end(), {"/usr/sbin", "/sbin"});
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + "/logrotate";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Appends numbered lines the way many programs log: open, append a burst of lines one write
// each, close. After a rename rotation the rest of a burst still goes to the old file, and the
// next burst to a new file at the path. A burst lasts about as long as a poll interval, so the
// follower regularly sees a rotation while lines still arrive in the old file.
void WriteLines(const std::string& path, int count, std::atomic<int>& written) {
  constexpr int kBurst = 50;
  for (int i = 0; i < count;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    for (int end = std::min(count, i + kBurst); i < end; ++i) {
      const std::string line = fmt::format("line {:06d}\n", i);
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        return;
      }
      written.store(i + 1);
      std::this_thread::sleep_for(50us);
    }
    ::close(fd);
  }
}

TEST(LogrotateTest, NoLineLostOrRepeatedAcrossRotations) {
  const std::string logrotate = FindLogrotate();
  ASSERT_FALSE(logrotate.empty()) << "logrotate is not installed (scripts/install-deps.sh)";

  ostrel::testing::TempDir dir;
  const std::string path = dir / "app.log";
  const std::string config = dir / "logrotate.conf";
  // Rename rotation (the default): the file moves to app.log.1 and the writer's next open
  // creates the new one. A private state file keeps the system's rotation state out of it.
  ostrel::testing::WriteFile(config, path +
                                         " {\n"
                                         "  rotate 10\n"
                                         "  size 1\n"
                                         "  missingok\n"
                                         "  nocreate\n"
                                         "  nocompress\n"
                                         "}\n");
  ostrel::testing::WriteFile(path, "");

  auto manager = NewManager({{{"type", "file"}, {"path", path}}}, dir.path().string(), nullptr,
                            {.file = {.pollInterval = 5ms}});
  ASSERT_EQ(manager->logs().size(), 1u);
  std::stop_source stop;
  manager->Run(Context{.stop = stop.get_token()});

  constexpr int kLines = 6000;
  std::atomic<int> written{0};
  std::thread writer([&] { WriteLines(path, kLines, written); });

  std::vector<std::string> got;
  auto take = [&] {
    auto lines = manager->Collect(Context{});
    for (const Line& l : *lines) got.push_back(l.MessageLine);
  };
  // Five rotations spread over the writing.
  int rotations = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (rotations < 5 && std::chrono::steady_clock::now() < deadline) {
    if (written.load() >= (rotations + 1) * kLines / 6) {
      auto result = ostrel::testing::Run({logrotate, "--state", dir / "logrotate.state", config});
      ASSERT_EQ(result.status, 0) << result.out << result.err;
      ++rotations;
    }
    take();
    std::this_thread::sleep_for(1ms);
  }
  writer.join();
  ASSERT_EQ(written.load(), kLines);
  EXPECT_TRUE(std::filesystem::exists(dir / "app.log.5"));
  const auto collected = std::chrono::steady_clock::now() + 10s;
  while (got.size() < static_cast<size_t>(kLines) && std::chrono::steady_clock::now() < collected) {
    take();
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(50ms);  // ten polls: a repeated line would have come in by now
  take();
  stop.request_stop();
  manager->Wait();

  ASSERT_EQ(got.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(got[i], fmt::format("line {:06d}", i)) << "at " << i;
  }
}

// A daemon that reopens its log only when the rotation script signals it, two seconds after
// logrotate renamed the file and created an empty one at the path, with a pause between its
// lines longer than a poll. What it writes to the renamed file in the meantime arrives, and the
// offset saved at the stop is the new file's.
TEST(LogrotateTest, WriterThatReopensLateLosesNothing) {
  const std::string logrotate = FindLogrotate();
  ASSERT_FALSE(logrotate.empty()) << "logrotate is not installed (scripts/install-deps.sh)";

  ostrel::testing::TempDir dir;
  const std::string path = dir / "app.log";
  const std::string config = dir / "logrotate.conf";
  ostrel::testing::WriteFile(config, path +
                                         " {\n"
                                         "  rotate 3\n"
                                         "  size 1\n"
                                         "  create\n"
                                         "  nocompress\n"
                                         "}\n");
  ostrel::testing::WriteFile(path, "");

  // The default grace period; polls a little more often than in the agent, to be quick.
  auto manager = NewManager({{{"type", "file"}, {"path", path}}}, dir.path().string(), nullptr,
                            {.file = {.pollInterval = 20ms}});
  ASSERT_EQ(manager->logs().size(), 1u);
  std::stop_source stop;
  manager->Run(Context{.stop = stop.get_token()});
  std::this_thread::sleep_for(50ms);  // the follower has looked at the file

  constexpr int kBefore = 10;  // lines before the rotation
  constexpr int kLate = 40;    // lines to the renamed file, over two seconds
  constexpr int kAfter = 10;   // lines to the new file after the reopen
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string newContent;
  for (int i = 0; i < kBefore + kLate + kAfter; ++i) {
    if (i == kBefore) {
      auto result = ostrel::testing::Run({logrotate, "--state", dir / "logrotate.state", config});
      ASSERT_EQ(result.status, 0) << result.out << result.err;
      ASSERT_TRUE(std::filesystem::exists(dir / "app.log.1"));
    }
    if (i == kBefore + kLate) {
      ::close(fd);
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
    }
    const std::string line = fmt::format("line {:06d}\n", i);
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    if (i >= kBefore + kLate) newContent += line;
    std::this_thread::sleep_for(50ms);
  }
  ::close(fd);
  ASSERT_EQ(ostrel::testing::ReadFile(path), newContent);

  std::vector<std::string> got;
  auto take = [&] {
    auto lines = manager->Collect(Context{});
    for (const Line& l : *lines) got.push_back(l.MessageLine);
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < static_cast<size_t>(kBefore + kLate + kAfter) &&
         std::chrono::steady_clock::now() < deadline) {
    take();
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);  // five polls: a repeated line would have come in by now
  take();
  stop.request_stop();
  manager->Wait();

  // Each file's lines once and in order; the renamed file's and the new one's may interleave.
  std::vector<std::string> renamed, created;
  for (const std::string& line : got) {
    (line < fmt::format("line {:06d}", kBefore + kLate) ? renamed : created).push_back(line);
  }
  std::vector<std::string> wantRenamed, wantCreated;
  for (int i = 0; i < kBefore + kLate; ++i) wantRenamed.push_back(fmt::format("line {:06d}", i));
  for (int i = kBefore + kLate; i < kBefore + kLate + kAfter; ++i) {
    wantCreated.push_back(fmt::format("line {:06d}", i));
  }
  EXPECT_EQ(renamed, wantRenamed);
  EXPECT_EQ(created, wantCreated);
  EXPECT_EQ(ostrel::testing::ReadFile(dir / "position"),
            fmt::format("{{\"{}\":{}}}", path, newContent.size()));
}

}  // namespace
}  // namespace ostrel::collectdata::log

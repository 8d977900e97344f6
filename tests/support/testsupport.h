// Helpers shared by the tests: temporary directories, small file helpers, and running the real
// executable with its standard streams captured.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ostrel {
// Error kinds by name in test failure messages.
void PrintTo(ErrorKind kind, std::ostream* os);
}  // namespace ostrel

namespace ostrel::testing {

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Path of a name inside the directory.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// This process's descriptors open on `path`, by the name the kernel shows for them (a deleted
// file's name ends in " (deleted)").
int OpenDescriptors(const std::string& path);

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables set (or, with std::nullopt, removed) on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_data;
  std::string cwd;
  int timeout_seconds = 60;
};

// Runs argv[0] (searched in PATH when it has no slash) and waits for it.
ProcessResult Run(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Path of the ostrel-agent executable under test (from OSTREL_AGENT_BIN).
std::string AgentBinary();

// The root of the source tree, for fixture files: OSTREL_SOURCE_DIR, which ctest sets, or else the
// tree this library was built from. The variable comes first because a compiler cache shared
// between checkouts may hand out an object compiled in another one, whose __FILE__ names that
// other tree (or a path relative to its build directory).
std::string SourceRoot();

// A service or package set of the test run's own (cmake/TestFixtures.cmake), found through
// OSTREL_<NAME>_DIR and OSTREL_<NAME>_SCRIPT; not ready when the test was not started by ctest,
// whose fixture makes it ready.
struct TestFixture {
  std::string dir;
  std::string script;

  bool ready() const { return !dir.empty() && !script.empty(); }
  // A file the script wrote in its directory, without trailing line ends ("" when absent).
  std::string Read(std::string_view file) const;
  // "<script> <action> <dir>" (restart, down, up...); a failure is a test failure.
  bool Run(std::string_view action) const;
};
TestFixture Fixture(std::string_view name);

// Runs the agent executable with the given arguments.
ProcessResult RunAgent(const std::vector<std::string>& args, const ProcessOptions& options = {});

}  // namespace ostrel::testing

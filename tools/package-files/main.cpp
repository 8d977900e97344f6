// ostrel-package-files: writes the files a distribution package ships beside the executable, from
// the agent's own code, so that the package cannot drift from what the commands produce.
//
//   ostrel-package-files unit <executable>         the systemd unit `service` installs, for the
//                                                  executable at that path and the default user
//   ostrel-package-files config <token> <path>     the system example `config --type system`
//                                                  writes, with that token, into path
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cmd/config.h"
#include "cmd/service.h"
#include "platform/service.h"

namespace {

int Usage() {
  std::fputs(
      "usage: ostrel-package-files unit <executable>\n"
      "       ostrel-package-files config <token> <path>\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  if (argc < 2) return Usage();
  std::string_view what = argv[1];
  if (what == "unit" && argc == 3) {
    auto settings = cmd::ServiceCommandSettings(cmd::kServiceDefaultUser);
    settings.Executable = argv[2];
    fmt::print("{}", platform::SystemdUnit(settings));
    return 0;
  }
  if (what == "config" && argc == 4) {
    // The package is built on another machine than it runs on: the build host's name is neither
    // checked nor written, as with `config` on a host that has one.
    cmd::HostInfoReader anyHost = []() -> Result<collectdata::system::HostInformation> {
      return collectdata::system::HostInformation{};
    };
    auto written =
        cmd::configCmd({.Type = "system", .Token = argv[2], .Output = argv[3]}, stdout, anyHost);
    if (!written) {
      fmt::print(stderr, "{}\n", written.error().message);
      return 1;
    }
    return 0;
  }
  return Usage();
}

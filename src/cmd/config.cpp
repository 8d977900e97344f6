#include "cmd/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "cmd/commands.h"
#include "configurator/template.h"
#include "configurator/yaml_writer.h"

namespace ostrel::cmd {

namespace {

Result<> WriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) return Failf("open {}: {}", path, ErrnoText(errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Failf("write {}: {}", path, ErrnoText(err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Failf("close {}: {}", path, ErrnoText(errno));
  return {};
}

Result<> Print(std::FILE* out, const std::string& yaml) {
  if (std::fwrite(yaml.data(), 1, yaml.size(), out) != yaml.size() ||
      std::fputc('\n', out) == EOF || std::fflush(out) != 0) {
    return Failf("write standard output: {}", ErrnoText(errno));
  }
  return {};
}

}  // namespace

Result<> configCmd(const ConfigFlags& flags, std::FILE* out, const HostInfoReader& hostInfo) {
  if (flags.Token.empty() && flags.Gateway.empty()) return Fail(kConfigNeedsCredentials);
  if (!flags.Token.empty() && !flags.Gateway.empty()) return Fail(kConfigCredentialsExclusive);

  auto config = configurator::GetTemplate(flags.Type, flags.Token, flags.Gateway, flags.Tags);

  if (!flags.Hostname.empty()) {
    config.Collect.Hostname = flags.Hostname;
  } else {
    auto host = hostInfo ? hostInfo() : collectdata::system::NewSystem(nullptr, "").GetHostInfo();
    if (!host) {
      if (host.error().kind == ErrorKind::kNoHostname) {
        return Fail(kConfigNoHostname);
      }
      return std::unexpected(host.error());
    }
  }

  auto yaml = configurator::EncodeYAML(config);
  if (!yaml) return Fail(kConfigEncodeFailed);

  if (!flags.Output.empty()) return WriteFile(flags.Output, *yaml);
  return Print(out, *yaml);
}

}  // namespace ostrel::cmd

namespace ostrel::cmd {

Result<> ConfigAction(platform::cli::Command& c) {
  ConfigFlags flags{.Type = c.GetString("type"),
                    .Token = c.GetString("token"),
                    .Gateway = c.GetString("gateway"),
                    .Output = c.GetString("output"),
                    .Hostname = c.GetString("hostname"),
                    .Tags = c.GetStringList("tag")};
  return configCmd(flags, c.Out());
}

}  // namespace ostrel::cmd

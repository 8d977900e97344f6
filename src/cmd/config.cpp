#include "cmd/config.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// The example holds the platform token (and database or Jolokia passwords once filled in), so it
// is never left readable by every local user: a new file is made for its owner only, and an
// existing one keeps at most its owner's read and write and its group's read. The group is kept
// because a service account commonly reads the file through it (root:<agent group>, 0640); what
// goes is the access of everyone else, and any execute or group write bit.
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kKeptModeBits = 0640;

Result<> WriteFile(const std::string& path, std::string_view data) {
  // Not truncated on opening: a file whose mode cannot be narrowed is refused untouched.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return Failf("open {}: {}", path, ErrnoText(errno));
  auto fail = [&](std::string_view what) -> Result<> {
    int err = errno;
    ::close(fd);
    return Failf("{} {}: {}", what, path, ErrnoText(err));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat");
  // Devices, pipes and the like (/dev/stdout) are written to as they are.
  if (S_ISREG(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    if ((mode & ~kKeptModeBits) != 0 && ::fchmod(fd, mode & kKeptModeBits) != 0) {
      return fail("chmod");
    }
    if (::ftruncate(fd, 0) != 0) return fail("truncate");
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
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

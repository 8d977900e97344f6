// The `config` command: writes an example configuration for a host role.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "collectdata/system/system.h"
#include "platform/error.h"

namespace ostrel::cmd {

inline constexpr const char* kConfigNeedsCredentials =
    "At least a Ostrel Cloud token or a gateway must be set";
inline constexpr const char* kConfigCredentialsExclusive =
    "You can only provide a Ostrel Cloud token or a gateway, not both";
inline constexpr const char* kConfigNoHostname =
    "No hostname is defined on the machine. Define the hostname of the machine or set it up with "
    "option --hostname";
inline constexpr const char* kConfigEncodeFailed = "Failed to encode the configuration";

struct ConfigFlags {
  std::string Type;
  std::string Token;
  std::string Gateway;
  std::string Output;
  std::string Hostname;
  std::vector<std::string> Tags;
};

// How the command checks that the host has a name of its own; empty means the system source.
using HostInfoReader = std::function<Result<collectdata::system::HostInformation>()>;

// Builds the example for the flags and writes it as YAML to the file named by `Output` or, without
// one, to `out` followed by an empty line. The file is created with mode 0600 before the umask, or
// truncated; an existing file loses every permission beyond its owner's read and write and its
// group's read (0640), and is refused untouched when that cannot be done.
// Without `Hostname`, the host's own name must be usable, although it is not written: an example
// that would only fail at the agent's start is no help. Nothing is written on failure.
Result<> configCmd(const ConfigFlags& flags, std::FILE* out, const HostInfoReader& hostInfo = {});

}  // namespace ostrel::cmd

// The host description source: identity, and (later) load, processors, memory, networks,
// partitions and disks. Its host reading also gives the base tags of every event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/host.h"
#include "utils/logger/logger.h"

namespace ostrel::collectdata::system {

// The failure of a host whose only name is a loopback one. The config command recognises it to
// point at its own option instead of the configuration.
inline constexpr const char* kNoHostnameMessage =
    "No hostname is defined on the machine. Define the hostname of the machine or set it up in "
    "the configuration";

struct HostInformation {
  std::string Hostname;
  std::string OS;
  std::string OSFamily;
  uint64_t Procs = 0;
  bool IsVirtual = false;
  std::string VirtualType;  // the virtualisation system when the host is a guest, else empty

  bool operator==(const HostInformation&) const = default;
};

struct System {
  std::shared_ptr<logger::Logger> logger;
  std::string hostname;  // `collect.hostname`; empty: the host's own name
  // Where the host-metrics facility reads; from HOST_PROC, HOST_SYS, HOST_ETC, HOST_DEV.
  platform::HostRoots roots;

  // Replaceable readers, for tests. Empty means the host-metrics facility under `roots`.
  std::function<Result<platform::HostInfo>()> getHostInfo;

  // The host's identity with the configured name in place of the host's own. Fails when the
  // resulting name begins with "localhost": events named after a loopback name cannot be told
  // apart on the platform.
  Result<HostInformation> GetHostInfo() const;
};

// A source with the facility's readers, reading under the roots of the environment. A null
// logger is replaced by one that drops everything.
System NewSystem(std::shared_ptr<logger::Logger> logger, std::string hostname);

}  // namespace ostrel::collectdata::system

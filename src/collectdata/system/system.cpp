#include "collectdata/system/system.h"

#include <utility>

namespace ostrel::collectdata::system {

System NewSystem(std::shared_ptr<logger::Logger> logger, std::string hostname) {
  return System{.logger = logger ? std::move(logger) : logger::Discard(),
                .hostname = std::move(hostname),
                .roots = platform::HostRoots::FromEnvironment()};
}

Result<HostInformation> System::GetHostInfo() const {
  auto info = getHostInfo ? getHostInfo() : platform::ReadHostInfo(roots);
  if (!info) return std::unexpected(info.error());

  std::string name = hostname.empty() ? info->Hostname : hostname;
  if (name.starts_with("localhost")) return Fail(kNoHostnameMessage);

  bool guest = info->VirtualizationRole == "guest";
  return HostInformation{
      .Hostname = std::move(name),
      .OS = info->OS,
      .OSFamily = info->PlatformFamily,
      .Procs = info->Procs,
      .IsVirtual = guest,
      .VirtualType = guest ? info->VirtualizationSystem : "",
  };
}

}  // namespace ostrel::collectdata::system

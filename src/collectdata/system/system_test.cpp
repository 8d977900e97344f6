#include "collectdata/system/system.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace ostrel::collectdata::system {
namespace {

platform::HostInfo Host(std::string name, std::string role = "", std::string virt = "") {
  return {.Hostname = std::move(name),
          .OS = "linux",
          .Platform = "ubuntu",
          .PlatformFamily = "debian",
          .Procs = 212,
          .VirtualizationSystem = std::move(virt),
          .VirtualizationRole = std::move(role)};
}

struct Case {
  std::string name;
  platform::HostInfo host;
  std::string configured;
  Result<HostInformation> want;
};

TEST(GetHostInfo, AppliesTheConfiguredNameAndRefusesLoopbackNames) {
  const Case cases[] = {
      {"own name", Host("web-01"), "",
       HostInformation{.Hostname = "web-01", .OS = "linux", .OSFamily = "debian", .Procs = 212}},
      {"configured name replaces a loopback one", Host("localhost.localdomain"), "db-01",
       HostInformation{.Hostname = "db-01", .OS = "linux", .OSFamily = "debian", .Procs = 212}},
      {"configured name replaces the own one", Host("web-01"), "front",
       HostInformation{.Hostname = "front", .OS = "linux", .OSFamily = "debian", .Procs = 212}},
      {"name containing localhost later", Host("mylocalhost"), "",
       HostInformation{
           .Hostname = "mylocalhost", .OS = "linux", .OSFamily = "debian", .Procs = 212}},
      {"guest reports its virtualisation", Host("vm-1", "guest", "docker"), "",
       HostInformation{.Hostname = "vm-1",
                       .OS = "linux",
                       .OSFamily = "debian",
                       .Procs = 212,
                       .IsVirtual = true,
                       .VirtualType = "docker"}},
      {"hypervisor host is not virtual", Host("hv-1", "host", "kvm"), "",
       HostInformation{.Hostname = "hv-1", .OS = "linux", .OSFamily = "debian", .Procs = 212}},
      {"localhost", Host("localhost"), "", Fail(kNoHostnameMessage)},
      {"localhost.localdomain", Host("localhost.localdomain"), "", Fail(kNoHostnameMessage)},
      {"configured loopback name", Host("web-01"), "localhost-dev", Fail(kNoHostnameMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    System s = NewSystem(nullptr, c.configured);
    s.getHostInfo = [&] { return Result<platform::HostInfo>(c.host); };
    EXPECT_EQ(s.GetHostInfo(), c.want);
  }
}

TEST(GetHostInfo, ReturnsTheReadersErrorUnchanged) {
  System s = NewSystem(nullptr, "configured");
  s.getHostInfo = [] { return Result<platform::HostInfo>(Fail("open /proc: permission denied")); };
  EXPECT_EQ(s.GetHostInfo(), Result<HostInformation>(Fail("open /proc: permission denied")));
  ASSERT_NE(s.logger, nullptr);
}

TEST(GetHostInfo, ReadsTheHostUnderItsRoots) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "proc/sys/kernel");
  std::filesystem::create_directories(dir / "proc/17");
  std::filesystem::create_directories(dir / "proc/self");
  std::filesystem::create_directories(dir / "etc");
  testing::WriteFile(dir / "proc/sys/kernel/hostname", "app-7\n");
  testing::WriteFile(dir / "proc/self/cgroup", "0::/lxc/app-7\n");
  testing::WriteFile(dir / "etc/os-release", "ID=fedora\n");

  System s = NewSystem(nullptr, "");
  s.roots = {.Proc = dir / "proc", .Etc = dir / "etc"};
  EXPECT_EQ(s.GetHostInfo(), Result<HostInformation>(HostInformation{.Hostname = "app-7",
                                                                     .OS = "linux",
                                                                     .OSFamily = "fedora",
                                                                     .Procs = 1,
                                                                     .IsVirtual = true,
                                                                     .VirtualType = "lxc"}));
}

}  // namespace
}  // namespace ostrel::collectdata::system

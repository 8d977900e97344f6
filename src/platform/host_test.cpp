/*
 * Checks how host identity is read (host name, platform and family, process count, virtualization)
 * by running the readers over small fake file trees and comparing the results with fixed
 * expectations. Most tests build a HostTree from a map of file names to contents, pass its Roots()
 * to ReadHostInfo or ReadPlatform, and compare the returned fields. One test instead reads the
 * real machine, and others cover a missing proc root, the plain platform-to-family mapping and the
 * choice of roots from environment variables. The table-driven tests build a new tree for each
 * row, so rows share no files and can be reordered freely.
 */
#include "platform/host.h"

#include <sys/utsname.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// A fixture tree with proc/, sys/, etc/, dev/ and root/ under a fresh directory. A file name
// ending in "/" makes a directory.
class HostTree {
 public:
  explicit HostTree(const Files& files) {
    // The five roots are made even when `files` is empty, so a row without files stands for a host
    // whose proc exists but holds nothing, which is a different case from a missing proc root.
    for (const char* dir : {"proc", "sys", "etc", "dev", "root"}) fs::create_directory(dir_ / dir);
    for (const auto& [name, content] : files) {
      fs::path path = dir_.path() / name;
      if (name.ends_with('/')) {
        fs::create_directories(path);
        continue;
      }
      // WriteFile gets a path whose directories already exist: "root/usr/bin/lxc-version" needs
      // usr/bin made below root first.
      fs::create_directories(path.parent_path());
      testing::WriteFile(path.string(), content);
    }
  }
  HostRoots Roots() const {
    return {.Proc = dir_ / "proc",
            .Sys = dir_ / "sys",
            .Etc = dir_ / "etc",
            .Dev = dir_ / "dev",
            .Root = dir_ / "root"};
  }

 private:
  testing::TempDir dir_;
};

// One row of the virtualization table: the files to create and the exact system and role expected
// from them. An empty string expects that field to stay empty.
struct VirtCase {
  std::string name;
  Files files;
  std::string system;
  std::string role;
};

TEST(ReadHostInfo, DetectsVirtualization) {
  const std::string kDockerCgroup = "12:pids:/docker/0123abcd\n0::/docker/0123abcd\n";
  // Rows with two markers pin down which one wins, so keep both markers when editing them. In "lxc
  // wins over docker" the docker line comes first in the cgroup file, so line order cannot be what
  // decides. System and role can also come from different markers: control_d alone gives xen/host,
  // and adding a virtio-pci device keeps xen but turns the role into guest. Likewise the VxID line
  // replaces kvm with linux-vserver while the role stays host, as the kvm module alone would give.
  const VirtCase cases[] = {
      {"no marker", {}, "", ""},
      {"docker cgroup", {{"proc/self/cgroup", kDockerCgroup}}, "docker", "guest"},
      {"lxc wins over docker",
       {{"proc/self/cgroup", "3:cpu:/docker/x\n2:memory:/lxc/box\n"}},
       "lxc",
       "guest"},
      {"rkt cgroup",
       {{"proc/self/cgroup", "1:name=systemd:/machine.slice/machine-rkt\\x2dab\n"}},
       "rkt",
       "guest"},
      {"lxc tools installed",
       {{"proc/self/cgroup", "0::/init.scope\n"}, {"root/usr/bin/lxc-version", ""}},
       "lxc",
       "host"},
      {"lxc tools without cgroup file", {{"root/usr/bin/lxc-version", ""}}, "lxc", "host"},
      {"xen guest", {{"proc/xen/", ""}}, "xen", "guest"},
      {"xen control domain", {{"proc/xen/capabilities", "control_d\n"}}, "xen", "host"},
      {"kvm module",
       {{"proc/modules", "kvm_intel 1 0 - Live\nkvm 2 1 kvm_intel, Live\n"}},
       "kvm",
       "host"},
      {"vbox host driver wins over guest driver",
       {{"proc/modules", "vboxguest 1 0\nvboxdrv 2 0\n"}},
       "vbox",
       "host"},
      {"vbox guest", {{"proc/modules", "vboxguest 1 0 - Live\n"}}, "vbox", "guest"},
      {"vmware", {{"proc/modules", "vmware_balloon 1 0 - Live\n"}}, "vmware", "guest"},
      {"qemu processor",
       {{"proc/cpuinfo", "processor\t: 0\nmodel name\t: QEMU Virtual CPU version 2.5+\n"}},
       "kvm",
       "guest"},
      {"kvm processor overrides kvm module",
       {{"proc/modules", "kvm 1 0\n"}, {"proc/cpuinfo", "model name\t: Common KVM processor\n"}},
       "kvm",
       "guest"},
      {"virtio device sets the role only",
       {{"proc/bus/pci/devices", "0018\t1af41000\t0 virtio-pci\n"}},
       "",
       "guest"},
      {"virtio device on a xen control domain",
       {{"proc/xen/capabilities", "control_d\n"}, {"proc/bus/pci/devices", "virtio-pci\n"}},
       "xen",
       "guest"},
      {"openvz host", {{"proc/bc/0/", ""}, {"proc/vz/", ""}}, "openvz", "host"},
      {"openvz guest", {{"proc/vz/", ""}}, "openvz", "guest"},
      {"vserver sets the system only",
       {{"proc/modules", "kvm 1 0\n"}, {"proc/self/status", "Name:\tx\nVxID:\t0\n"}},
       "linux-vserver",
       "host"},
      {"container on a kvm host",
       {{"proc/modules", "kvm 1 0\n"}, {"proc/self/cgroup", kDockerCgroup}},
       "docker",
       "guest"},
      {"coreos wins over everything",
       {{"proc/self/cgroup", kDockerCgroup}, {"etc/os-release", "NAME=CoreOS\nID=coreos\n"}},
       "rkt",
       "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostTree tree(c.files);
    auto info = ReadHostInfo(tree.Roots());
    // ASSERT leaves the test at the first failed read, because the lines below dereference `info`,
    // which is not allowed without a value. The message after << is evaluated only on failure,
    // when error() is valid.
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->VirtualizationSystem, c.system);
    EXPECT_EQ(info->VirtualizationRole, c.role);
  }
}

struct PlatformCase {
  Files files;
  std::string platform;
  std::string family;
};

TEST(ReadPlatform, IdentifiesTheDistributionAndItsFamily) {
  // The expected platform is a normalized name, not always the raw ID: rhel becomes redhat, ol
  // becomes oracle, amzn becomes amazon and opensuse-leap becomes opensuse. IDs appear bare, in
  // double quotes and in single quotes. An os-release without an ID line falls through to the
  // other release files, while one with an ID beats redhat-release. The nixos row keeps its
  // platform although its family is empty.
  const PlatformCase cases[] = {
      {{{"etc/os-release", "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n"}}, "ubuntu", "debian"},
      {{{"etc/os-release", "ID=\"centos\"\nVERSION_ID=\"7\"\n"}}, "centos", "rhel"},
      {{{"etc/os-release", "ID=arch\n"}}, "arch", "arch"},
      {{{"etc/os-release", "ID='debian'\n"}}, "debian", "debian"},
      {{{"etc/os-release", "ID=rhel\n"}}, "redhat", "rhel"},
      {{{"etc/os-release", "ID=\"ol\"\n"}}, "oracle", "rhel"},
      {{{"etc/os-release", "ID=amzn\n"}}, "amazon", "rhel"},
      {{{"etc/os-release", "ID=\"opensuse-leap\"\n"}}, "opensuse", "suse"},
      {{{"etc/os-release", "ID=sles\n"}}, "sles", "suse"},
      {{{"etc/os-release", "ID=alpine\n"}}, "alpine", "alpine"},
      {{{"etc/os-release", "ID=nixos\n"}}, "nixos", ""},
      {{{"etc/os-release", "VERSION_ID=1\nID_LIKE=debian\n"}, {"etc/debian_version", "12.5\n"}},
       "debian",
       "debian"},
      {{{"etc/os-release", "ID=ubuntu\n"}, {"etc/redhat-release", "CentOS release 6.10\n"}},
       "ubuntu",
       "debian"},
      {{{"etc/lsb-release", "DISTRIB_ID=LinuxMint\nDISTRIB_RELEASE=21\n"},
        {"etc/debian_version", "bookworm/sid\n"}},
       "linuxmint",
       "debian"},
      {{{"etc/debian_version", "12.5\n"}}, "debian", "debian"},
      {{{"etc/redhat-release", "CentOS release 6.10 (Final)\n"}}, "centos", "rhel"},
      {{{"etc/redhat-release", "Red Hat Enterprise Linux Server release 6.5 (Santiago)\n"}},
       "redhat",
       "rhel"},
      {{{"etc/redhat-release", "Scientific Linux release 6.4\n"}}, "scientific", "rhel"},
      {{{"etc/system-release", "Amazon Linux AMI release 2018.03\n"}}, "amazon", "rhel"},
      {{{"etc/SuSE-release", "openSUSE 13.1 (x86_64)\n"}}, "opensuse", "suse"},
      {{{"etc/SuSE-release", "SUSE Linux Enterprise Server 11\n"}}, "suse", "suse"},
      {{{"etc/gentoo-release", "Gentoo Base System release 2.7\n"}}, "gentoo", "gentoo"},
      {{{"etc/slackware-version", "Slackware 15.0\n"}}, "slackware", "slackware"},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    // The rows have no name, so the content of the first file labels a failure. The map sorts by
    // file name, so the linuxmint row is labelled with debian_version's "bookworm/sid", not with
    // lsb-release. The empty row needs its own label since begin() of an empty map must not be
    // dereferenced.
    SCOPED_TRACE(c.files.empty() ? "no release file" : c.files.begin()->second);
    HostTree tree(c.files);
    auto got = ReadPlatform(tree.Roots());
    EXPECT_EQ(got.Platform, c.platform);
    EXPECT_EQ(got.Family, c.family);
  }
}

TEST(PlatformFamily, MapsEveryKnownPlatform) {
  // The last three entries expect no family: the lookup is case-sensitive, so "Ubuntu" does not
  // match "ubuntu", and unlisted or empty names give an empty string rather than an error.
  const std::map<std::string, std::string> kFamilies = {
      {"debian", "debian"},     {"ubuntu", "debian"},   {"linuxmint", "debian"},
      {"raspbian", "debian"},   {"oracle", "rhel"},     {"centos", "rhel"},
      {"redhat", "rhel"},       {"scientific", "rhel"}, {"enterpriseenterprise", "rhel"},
      {"amazon", "rhel"},       {"xenserver", "rhel"},  {"cloudlinux", "rhel"},
      {"ibm_powerkvm", "rhel"}, {"suse", "suse"},       {"sles", "suse"},
      {"opensuse", "suse"},     {"fedora", "fedora"},   {"gentoo", "gentoo"},
      {"arch", "arch"},         {"alpine", "alpine"},   {"coreos", "coreos"},
      {"exherbo", "exherbo"},   {"solus", "solus"},     {"slackware", "slackware"},
      {"Ubuntu", ""},           {"rocky", ""},          {"", ""},
  };
  for (const auto& [platform, family] : kFamilies) {
    EXPECT_EQ(PlatformFamily(platform), family) << platform;
  }
}

TEST(ReadHostInfo, ReadsTheWholeIdentity) {
  HostTree tree({{"proc/sys/kernel/hostname", "web-01\n"},
                 {"proc/1/", ""},
                 {"proc/42/", ""},
                 {"proc/007/", ""},
                 {"proc/12ab/", ""},
                 {"proc/self/cgroup", "0::/docker/abc\n"},
                 {"proc/uptime", "1 2\n"},
                 {"etc/os-release", "ID=centos\n"}});
  auto info = ReadHostInfo(tree.Roots());
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->Hostname, "web-01");
  EXPECT_EQ(info->OS, "linux");
  EXPECT_EQ(info->Platform, "centos");
  EXPECT_EQ(info->PlatformFamily, "rhel");
  // Only directories with all-digit names count: 1, 42 and 007 make three, while 12ab, self and
  // sys are left out.
  EXPECT_EQ(info->Procs, 3u);
  EXPECT_EQ(info->VirtualizationSystem, "docker");
  EXPECT_EQ(info->VirtualizationRole, "guest");
}

TEST(ReadHostInfo, FallsBackToTheNodeName) {
  // Two ways to have no usable host name: the file is absent, or it holds nothing but a line
  // break.
  for (const Files& files : {Files{}, Files{{"proc/sys/kernel/hostname", "\n"}}}) {
    HostTree tree(files);
    auto info = ReadHostInfo(tree.Roots());
    ASSERT_TRUE(info.has_value()) << info.error().message;
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    // The expected name is asked from the running kernel, since it differs from machine to
    // machine.
    EXPECT_EQ(info->Hostname, u.nodename);
    // A proc root without process directories is a valid reading of zero, not a failure.
    EXPECT_EQ(info->Procs, 0u);
  }
}

TEST(ReadHostInfo, FailsWithoutAProcRoot) {
  testing::TempDir dir;
  // Only Proc is set, to a path that is never created; the other roots keep their defaults.
  HostRoots roots{.Proc = dir / "missing"};
  auto info = ReadHostInfo(roots);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message, "open " + (dir / "missing") + ": no such file or directory");
}

TEST(ReadHostInfo, CountsTheProcessesOfThisHost) {
  // Default roots read the machine running the test, so the checks below are limited to what holds
  // on any Linux host with proc mounted. At least one process must be counted, because the test
  // itself is running.
  auto info = ReadHostInfo(HostRoots{});
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->OS, "linux");
  EXPECT_FALSE(info->Hostname.empty());
  EXPECT_GE(info->Procs, 1u);
}

TEST(HostRoots, ComeFromTheEnvironmentWithDefaults) {
  struct Case {
    std::map<std::string, std::string> env;
    // Fields left out of `want` take the defaults of HostRoots, so an empty `want` expects the
    // defaults.
    HostRoots want;
  };
  // In the last row HOST_PROC is set but empty and `want` leaves Proc out, so an empty variable
  // must count as unset. HOST_ETC in the same row still takes effect.
  const Case cases[] = {
      {{}, {}},
      {{{"HOST_PROC", "/host/proc"},
        {"HOST_SYS", "/host/sys"},
        {"HOST_ETC", "/host/etc"},
        {"HOST_DEV", "/host/dev"}},
       {.Proc = "/host/proc", .Sys = "/host/sys", .Etc = "/host/etc", .Dev = "/host/dev"}},
      {{{"HOST_PROC", ""}, {"HOST_ETC", "/e"}, {"HOST_ROOT", "/r"}}, {.Etc = "/e"}},
  };
  for (const auto& c : cases) {
    // Stands in for the environment lookup: null means unset, while a variable set to nothing
    // gives a pointer to an empty string, so both cases reach FromLookup. The pointers refer to
    // strings in `c.env`, which outlives the call.
    HostRoots got = HostRoots::FromLookup([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.Proc, c.want.Proc);
    EXPECT_EQ(got.Sys, c.want.Sys);
    EXPECT_EQ(got.Etc, c.want.Etc);
    EXPECT_EQ(got.Dev, c.want.Dev);
    // Root is compared with a literal instead of `want`: it stays "/" even in the row that sets
    // HOST_ROOT to "/r".
    EXPECT_EQ(got.Root, "/");
  }
}

}  // namespace
}  // namespace ostrel::platform

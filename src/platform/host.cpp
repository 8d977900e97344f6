/*
 * Identifies a Linux host by reading small marker and release files under configurable roots.
 * ReadHostInfo gathers the name, distribution, process count and virtualisation, taking whatever
 * the caller already knows instead of reading it again. The distribution comes from the os-release
 * ID, or from other release files when that is empty, and the resulting name is then looked up in
 * the family table. Virtualisation is built up in one value that successive checks replace or
 * amend. Only the name and the process count can make the reading fail; the other lookups turn an
 * unreadable file into an empty answer.
 */
#include "platform/host.h"

#include <dirent.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/procfs.h"

namespace ostrel::platform {

namespace fs = std::filesystem;

namespace {

// The second part must be relative: with std::filesystem, appending an absolute path drops the
// root, and the lookup would leave the configured tree.
std::string Join(const std::string& root, std::string_view rel) {
  return (fs::path(root) / rel).string();
}

// The host reading runs every cycle: plain read(2) calls, no stream machinery.
std::optional<std::string> ReadFile(const std::string& path) {
  std::string content;
  if (!ReadSmallFile(path, content, kMaxHostFileBytes)) return std::nullopt;
  return content;
}

bool Exists(const std::string& path) {
  // The error_code overload does not throw on a failed lookup such as a denied directory; the
  // failure reads as "not there".
  std::error_code ec;
  return fs::exists(path, ec);
}

// "Some line of the file contains the text": as none of the texts searched holds a line break,
// a search of the whole content gives the same answer.
bool FileContains(const std::string& path, std::string_view text) {
  auto content = ReadFile(path);
  return content && content->find(text) != std::string::npos;
}

std::string Trim(std::string_view s) {
  // std::isspace is undefined for negative values, which a plain char holding a non-ASCII byte can
  // have, hence the cast.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The value of KEY in a file of KEY=value lines (os-release, lsb-release), without the quotes
// that may surround it; empty when the key is absent.
std::string KeyValue(const std::string& content, std::string_view key) {
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view l = line;
    // The length test comes first so that l[key.size()] is in range. Requiring '=' right after the
    // key keeps "ID" from matching "ID_LIKE=debian", whose character at index 2 is '_'.
    if (l.size() <= key.size() || l.substr(0, key.size()) != key || l[key.size()] != '=') {
      continue;
    }
    std::string value = Trim(l.substr(key.size() + 1));
    // Only a matching pair is removed, and the size test keeps a lone quote from counting as both
    // ends of one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The first matching line decides, even when its value is empty.
    return value;
  }
  return "";
}

// The os-release identifier under the name the family table knows it by.
std::string FromOSReleaseID(std::string id) {
  static const std::unordered_map<std::string, std::string> kNames = {
      {"ol", "oracle"},     {"rhel", "redhat"}, {"amzn", "amazon"},
      {"sles_sap", "sles"}, {"sled", "sles"},
  };
  if (auto it = kNames.find(id); it != kNames.end()) return it->second;
  if (id.starts_with("opensuse")) return "opensuse";  // opensuse-leap, opensuse-tumbleweed
  return id;
}

std::string OSReleaseID(const HostRoots& roots) {
  auto content = ReadFile(Join(roots.Etc, "os-release"));
  return content ? Lower(KeyValue(*content, "ID")) : "";
}

// Distributions without os-release (or with an empty ID) still leave a file of their own.
std::string FromReleaseFiles(const HostRoots& roots) {
  auto etc = [&](std::string_view name) { return Join(roots.Etc, name); };
  if (auto lsb = ReadFile(etc("lsb-release"))) {
    std::string id = Lower(KeyValue(*lsb, "DISTRIB_ID"));
    // Spaces are removed to fit the family table's keys: "Linux Mint" is lowered to "linux mint"
    // and becomes "linuxmint".
    std::erase(id, ' ');
    if (!id.empty()) return id;
  }
  // The first marker found wins, so the more specific files are tried before redhat-release; a
  // tree holding both oracle-release and redhat-release gives "oracle".
  if (Exists(etc("oracle-release"))) return "oracle";
  // Oracle's first releases called themselves "Enterprise Linux Enterprise Linux".
  if (Exists(etc("enterprise-release"))) return "enterpriseenterprise";
  if (Exists(etc("fedora-release"))) return "fedora";
  if (auto rh = ReadFile(etc("redhat-release"))) {
    std::string text = Lower(*rh);
    static constexpr std::string_view kDerivatives[] = {"centos", "scientific", "xenserver",
                                                        "cloudlinux", "ibm_powerkvm"};
    for (auto name : kDerivatives) {
      if (text.find(name) != std::string::npos) return std::string(name);
    }
    return "redhat";
  }
  if (auto sys = ReadFile(etc("system-release"))) {
    // Without "amazon" in the text this file decides nothing, and the search goes on with the next
    // marker.
    if (Lower(*sys).find("amazon") != std::string::npos) return "amazon";
  }
  if (auto suse = ReadFile(etc("SuSE-release"))) {
    return Lower(*suse).find("opensuse") != std::string::npos ? "opensuse" : "suse";
  }
  if (Exists(etc("debian_version"))) return "debian";
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"gentoo-release", "gentoo"}, {"slackware-version", "slackware"}, {"arch-release", "arch"},
      {"alpine-release", "alpine"}, {"exherbo-release", "exherbo"},
  };
  for (auto [file, name] : kMarkers) {
    if (Exists(etc(file))) return std::string(name);
  }
  return "";
}

// Each check that matches overwrites what the earlier ones found, so the order matters: a
// container marker (check 7) wins over the hypervisor the container's host runs on.
}  // namespace

Virtualization DetectVirtualization(const HostRoots& roots) {
  Virtualization v;
  auto proc = [&](std::string_view name) { return Join(roots.Proc, name); };

  if (Exists(proc("xen"))) {
    v = {"xen", "guest"};
    if (FileContains(proc("xen/capabilities"), "control_d")) v.role = "host";
  }

  if (auto modules = ReadFile(proc("modules"))) {
    auto has = [&](std::string_view t) { return modules->find(t) != std::string::npos; };
    // The texts are searched anywhere in the module list, so "kvm" also matches kvm_intel. When
    // none is found, the result of the xen check stands.
    if (has("kvm")) {
      v = {"kvm", "host"};
    } else if (has("vboxdrv")) {
      v = {"vbox", "host"};
    } else if (has("vboxguest")) {
      v = {"vbox", "guest"};
    } else if (has("vmware")) {
      v = {"vmware", "guest"};
    }
  }

  if (auto cpuinfo = ReadFile(proc("cpuinfo"))) {
    for (std::string_view model :
         {"QEMU Virtual CPU", "Common KVM processor", "Common 32-bit KVM processor"}) {
      // Corrects the module check for a guest that has the kvm module loaded itself: {"kvm",
      // "host"} becomes {"kvm", "guest"}.
      if (cpuinfo->find(model) != std::string::npos) v = {"kvm", "guest"};
    }
  }

  // Changes the role alone. The system stays as found so far, and may be empty next to the role
  // "guest".
  if (FileContains(proc("bus/pci/devices"), "virtio-pci")) v.role = "guest";

  if (Exists(proc("bc/0"))) {
    v = {"openvz", "host"};
  } else if (Exists(proc("vz"))) {
    v = {"openvz", "guest"};
  }

  if (auto status = ReadFile(proc("self/status"))) {
    if (status->find("s_context:") != std::string::npos ||
        status->find("VxID:") != std::string::npos) {
      // Changes the system alone; the role is whatever the earlier checks left.
      v.system = "linux-vserver";
    }
  }

  {
    // An unreadable cgroup file counts as empty text, which leaves only the lxc-version test able
    // to match here.
    auto cgroup = ReadFile(proc("self/cgroup")).value_or("");
    auto has = [&](std::string_view t) { return cgroup.find(t) != std::string::npos; };
    if (has("lxc")) {
      v = {"lxc", "guest"};
    } else if (has("docker")) {
      v = {"docker", "guest"};
    } else if (has("machine-rkt")) {
      v = {"rkt", "guest"};
    } else if (Exists(Join(roots.Root, "usr/bin/lxc-version"))) {
      v = {"lxc", "host"};
    }
  }

  // Comes last, so an etc root with the ID "coreos" overrides even a container marker found in the
  // cgroup file.
  if (OSReleaseID(roots) == "coreos") v = {"rkt", "host"};
  return v;
}

namespace {

Result<std::string> Hostname(const HostRoots& roots) {
  if (auto name = ReadFile(Join(roots.Proc, "sys/kernel/hostname"))) {
    std::string trimmed = Trim(*name);
    if (!trimmed.empty()) return trimmed;
  }
  utsname u{};
  if (uname(&u) != 0) return Failf("uname: {}", ErrnoText(errno));
  return std::string(u.nodename);
}

Result<uint64_t> CountProcesses(KeptDirectory& proc) {
  uint64_t count = 0;
  auto listed = proc.List([&](const dirent& entry, int) {
    const char* name = entry.d_name;
    // An empty name would otherwise reach the final test already at its terminator and be counted
    // as a number.
    if (*name == '\0') return;
    while (*name >= '0' && *name <= '9') ++name;
    // The loop stops at the first character that is not a digit: "123" ends at the terminator and
    // counts, "1a" stops at 'a' and does not.
    if (*name == '\0') ++count;
  });
  if (!listed) return std::unexpected(listed.error());
  return count;
}

}  // namespace

const HostRoots& HostRoots::FromEnvironment() {
  static const HostRoots roots = FromLookup([](const char* name) { return std::getenv(name); });
  return roots;
}

HostRoots HostRoots::FromLookup(const std::function<const char*(const char*)>& getenv) {
  HostRoots roots;
  auto set = [&](const char* name, std::string& field) {
    const char* value = getenv(name);
    // The value is copied into the root, so the looked-up pointer need not outlive this call.
    if (value != nullptr && *value != '\0') field = value;
  };
  set("HOST_PROC", roots.Proc);
  set("HOST_SYS", roots.Sys);
  set("HOST_ETC", roots.Etc);
  set("HOST_DEV", roots.Dev);
  return roots;
}

// The keys are the names ReadPlatform produces, not raw os-release IDs: "redhat" gives "rhel",
// while "rhel" itself is not a key and gives an empty family. A new alias in FromOSReleaseID needs
// its target listed here.
std::string PlatformFamily(const std::string& platform) {
  static const std::unordered_map<std::string, std::string> kFamilies = {
      {"debian", "debian"},     {"ubuntu", "debian"},   {"linuxmint", "debian"},
      {"raspbian", "debian"},   {"oracle", "rhel"},     {"centos", "rhel"},
      {"redhat", "rhel"},       {"scientific", "rhel"}, {"enterpriseenterprise", "rhel"},
      {"amazon", "rhel"},       {"xenserver", "rhel"},  {"cloudlinux", "rhel"},
      {"ibm_powerkvm", "rhel"}, {"suse", "suse"},       {"sles", "suse"},
      {"opensuse", "suse"},     {"fedora", "fedora"},   {"gentoo", "gentoo"},
      {"arch", "arch"},         {"alpine", "alpine"},   {"coreos", "coreos"},
      {"exherbo", "exherbo"},   {"solus", "solus"},     {"slackware", "slackware"},
  };
  auto it = kFamilies.find(platform);
  return it == kFamilies.end() ? "" : it->second;
}

PlatformName ReadPlatform(const HostRoots& roots) {
  std::string platform = FromOSReleaseID(OSReleaseID(roots));
  // The release files are consulted only when os-release yields no ID. An ID the family table
  // lacks is kept as the platform, with an empty family.
  if (platform.empty()) platform = FromReleaseFiles(roots);
  return {platform, PlatformFamily(platform)};
}

Result<HostInfo> ReadHostInfo(const HostRoots& roots, const Virtualization* known) {
  return ReadHostInfo(roots, KnownHost{.virtualization = known});
}

Result<HostInfo> ReadHostInfo(const HostRoots& roots, const KnownHost& known) {
  HostInfo info;
  // A name given by the caller is taken as it is, even when empty, and then the hostname lookup
  // cannot fail the call.
  if (known.hostname != nullptr) {
    info.Hostname = *known.hostname;
  } else {
    auto name = Hostname(roots);
    if (!name) return std::unexpected(name.error());
    info.Hostname = std::move(*name);
  }
  info.OS = "linux";
  // The conditional yields a copy of the caller's value, so the moves below empty that copy and
  // leave the known platform intact for the next cycle. The virtualisation further down works the
  // same way.
  auto platform = known.platform != nullptr ? *known.platform : ReadPlatform(roots);
  info.Platform = std::move(platform.Platform);
  info.PlatformFamily = std::move(platform.Family);
  // Naming the directory opens nothing: only the listing does.
  KeptDirectory own(roots.Proc);
  auto procs = CountProcesses(known.processes != nullptr ? *known.processes : own);
  if (!procs) return std::unexpected(procs.error());
  info.Procs = *procs;
  Virtualization virt =
      known.virtualization != nullptr ? *known.virtualization : DetectVirtualization(roots);
  info.VirtualizationSystem = std::move(virt.system);
  info.VirtualizationRole = std::move(virt.role);
  return info;
}

}  // namespace ostrel::platform

// Host identity read from the kernel's files: name, distribution, process count, virtualisation.
//
// Every path is taken under one of four roots, /proc, /sys, /etc and /dev by default. An agent in
// a container reads the host's files mounted elsewhere by setting HOST_PROC, HOST_SYS, HOST_ETC
// or HOST_DEV; tests point the roots at small fixture trees.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/error.h"
#include "platform/file.h"

namespace ostrel::platform {

struct HostRoots {
  std::string Proc = "/proc";
  std::string Sys = "/sys";
  std::string Etc = "/etc";
  std::string Dev = "/dev";
  // Root of the remaining file system, for the few checks that look at installed programs
  // (/usr/bin/lxc-version). No environment variable sets it: a container sees its own /usr.
  std::string Root = "/";

  // The roots from the environment, read on the first call and kept for the process's life.
  static const HostRoots& FromEnvironment();
  // The roots given by a variable lookup (nullptr or an empty value keeps the default).
  static HostRoots FromLookup(const std::function<const char*(const char*)>& getenv);
};

struct HostInfo {
  std::string Hostname;
  std::string OS;              // "linux"
  std::string Platform;        // distribution: "ubuntu", "centos", "arch", ...; empty if unknown
  std::string PlatformFamily;  // "debian", "rhel", "suse", the platform itself, or empty
  uint64_t Procs = 0;          // entries of the proc root whose names are decimal numbers
  std::string VirtualizationSystem;  // "kvm", "xen", "docker", "lxc", ...; empty if none found
  std::string VirtualizationRole;    // "guest", "host" or empty
};

// What the host runs on: "kvm", "xen", "docker", "lxc", ... and "guest" or "host"; empty
// fields when no marker is found. It cannot change while the agent runs (a process does not move
// between hypervisors or containers), so a caller that reads the identity every cycle detects it
// once and hands it to ReadHostInfo: the detection reads half a dozen files, cpuinfo among them.
struct Virtualization {
  std::string system;
  std::string role;
};
Virtualization DetectVirtualization(const HostRoots& roots);

// Reads the host's identity, with the virtualisation taken from `known` when given. The name is the
// content of <proc>/sys/kernel/hostname (the kernel's node name of the reading process's
// namespace), or uname's node name when that file cannot be read or is empty. Fails when no name
// can be had or the proc root cannot be listed; missing release files and virtualisation markers
// only leave their fields empty.
Result<HostInfo> ReadHostInfo(const HostRoots& roots, const Virtualization* known = nullptr);

// The distribution name and its family, from the release files under the etc root.
struct PlatformName {
  std::string Platform;
  std::string Family;
};
PlatformName ReadPlatform(const HostRoots& roots);

// What a caller that reads the identity every cycle already knows, so that it is not read again:
// the virtualisation and the distribution (which do not change while the agent runs), and a
// name of its own (with which the host's name is not read at all). Null fields are read.
struct KnownHost {
  const Virtualization* virtualization = nullptr;
  const PlatformName* platform = nullptr;
  const std::string* hostname = nullptr;
  // The proc root kept open for the process count; null lists it through a descriptor of its
  // own.
  KeptDirectory* processes = nullptr;
};
Result<HostInfo> ReadHostInfo(const HostRoots& roots, const KnownHost& known);

// The family of a distribution name ("ubuntu" gives "debian"); empty for unknown names.
std::string PlatformFamily(const std::string& platform);

}  // namespace ostrel::platform

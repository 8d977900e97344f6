#!/usr/bin/env bash
# Builds the agent's Debian package, ostrel-agent_<version>_<arch>.deb, into the given directory
# (default build-pkg): a Release build of its own (build-pkg, no tests, no sanitizers), then the
# package made with dpkg-deb.
#
# What the package holds, and where the agent's own code decides it:
#   /usr/bin/ostrel-agent                        the executable, stripped
#   /lib/systemd/system/ostrel-agent.service     the unit `ostrel-agent service` writes for
#                                                /usr/bin/ostrel-agent and the user ostrel-agent
#   /etc/ostrel-agent/ostrel-agent.yml           `ostrel-agent config --type system`, token empty
#                                                (a conffile: an operator's edit survives upgrades)
#   /etc/ostrel-agent/conf.d/                    the default drop-in directory
#   /etc/logrotate.d/ostrel-agent                weekly rotation of the agent's log (a conffile)
#   /var/lib/ostrel-agent, /var/log/ostrel-agent the default retention store (and log positions)
#                                                and the template's log directory
# The maintainer scripts (packaging/debian/) make the system user ostrel-agent, give it the two
# directories and the configuration's group, and enable and start the unit.
#
# OSTREL_PKG_BUILD_DIR: the build tree (build-pkg). Extra CMake settings (a distribution's
# endpoints and keys, see README.md) can be given in OSTREL_PKG_CMAKE_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${OSTREL_PKG_BUILD_DIR:-build-pkg}
out=${1:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Debian's hardening flags (stack protector, fortified functions, full RELRO with immediate
# binding), as dpkg-buildflags gives them to every package; the optimisation level stays the
# Release build's, and the symbols that -g would add are stripped anyway.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags=
for flag in $(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS); do
  case $flag in -g | -O?) ;; *) cxxflags+="$flag " ;; esac
done
ldflags=$(dpkg-buildflags --get LDFLAGS)
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF \
  -DOSTREL_SANITIZE= -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  ${OSTREL_PKG_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target ostrel-agent ostrel-package-files
build=$(cd "$build" && pwd)
agent=$build/ostrel-agent
files=$build/tools/ostrel-package-files

version=$("$agent" version | sed -n 's/^Version: //p')
arch=$(dpkg --print-architecture)
[[ -n $version ]] || { echo "build-deb: no version in 'ostrel-agent version'" >&2; exit 1; }
deb=$out/ostrel-agent_${version}_${arch}.deb

stage=$build/deb/ostrel-agent
rm -rf "$build/deb"
mkdir -p "$stage/DEBIAN"
umask 022

# The executable, without its symbols: nothing in the field reads them.
install -D -m 0755 "$agent" "$stage/usr/bin/ostrel-agent"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/bin/ostrel-agent"

# The unit, from the service command's own writer.
install -d "$stage/lib/systemd/system"
"$files" unit /usr/bin/ostrel-agent >"$stage/lib/systemd/system/ostrel-agent.service"
chmod 0644 "$stage/lib/systemd/system/ostrel-agent.service"

# The configuration, from the config command's own template. The token is left empty, so that the
# agent refuses to start until one is written rather than send with a made-up one.
install -d "$stage/etc/ostrel-agent/conf.d"
placeholder=ostrel-package-token-placeholder
"$files" config "$placeholder" "$build/deb/ostrel-agent.yml"
grep -qx "  token: $placeholder" "$build/deb/ostrel-agent.yml" || {
  echo "build-deb: the system template has no token line to replace" >&2
  exit 1
}
{
  echo "# The Ostrel Agent's configuration, as 'ostrel-agent config --type system' writes it."
  echo "# Every key: /usr/share/doc/ostrel-agent/configuration.md. Files of conf.d/ are merged over"
  echo "# this one. After a change: systemctl restart ostrel-agent"
  sed "s|^  token: $placeholder\$|  # The Ostrel Cloud Platform token: the agent does not start without it (or gateway.url).\n  token: \"\"|" \
    "$build/deb/ostrel-agent.yml"
} >"$stage/etc/ostrel-agent/ostrel-agent.yml"
# Readable by the service's group once postinst has set it; nobody else ever needs to.
chmod 0640 "$stage/etc/ostrel-agent/ostrel-agent.yml"
install -D -m 0644 packaging/debian/logrotate "$stage/etc/logrotate.d/ostrel-agent"

install -d -m 0750 "$stage/var/lib/ostrel-agent" "$stage/var/log/ostrel-agent"

doc=$stage/usr/share/doc/ostrel-agent
install -d "$doc"
install -m 0644 packaging/debian/copyright "$doc/copyright"
install -m 0644 docs/configuration.md docs/troubleshooting.md "$doc/"
# A native package's changelog, dated like the source it was built from, so that two builds of
# one commit are the same package.
date_rfc2822=$(git log -1 --format=%cD 2>/dev/null || date -R)
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date_rfc2822/" packaging/debian/changelog |
  gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"

for script in postinst prerm postrm; do
  install -m 0755 "packaging/debian/$script" "$stage/DEBIAN/$script"
done
install -m 0644 packaging/debian/conffiles "$stage/DEBIAN/conffiles"
# Checksums of the files that dpkg --verify can hold against the package; conffiles have their
# own, in dpkg's database.
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' | sort |
  grep -vxF -f <(sed 's|^/||' DEBIAN/conffiles) | xargs md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/md5sums"

# The libraries the executable needs, as dpkg-shlibdeps finds them; it reads a source package's
# control file, which a package built without one gets in a scratch directory.
shlibs=$build/deb/shlibs
mkdir -p "$shlibs/debian"
printf 'Source: ostrel-agent\n\nPackage: ostrel-agent\nArchitecture: any\n' >"$shlibs/debian/control"
depends=$(cd "$shlibs" && dpkg-shlibdeps -O "$stage/usr/bin/ostrel-agent" | sed -n 's/^shlibs:Depends=//p')
[[ -n $depends ]] || { echo "build-deb: dpkg-shlibdeps found no dependency" >&2; exit 1; }
rm -rf "$shlibs"

installed_size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
homepage=$(sed -n "s/^OSTREL_WEBSITE:STRING=//p" "$build/CMakeCache.txt")
cat >"$stage/DEBIAN/control" <<EOF
Package: ostrel-agent
Version: $version
Architecture: $arch
Maintainer: Ostrel Agent Maintainers <agent-maintainers@ostrel.example>
Installed-Size: $installed_size
Depends: $depends, adduser
Section: admin
Priority: optional
Homepage: $homepage
Description: monitoring agent for the Ostrel Cloud Platform
 ostrel-agent reads metrics from the host, its processes, MySQL, Jolokia and
 Prometheus endpoints, Lua scripts, followed log files and the components of
 the Ostrel monitoring platform, and posts them in batches over HTTPS to the
 Ostrel Cloud Platform, keeping undelivered batches on disk until they can be
 re-sent.
 .
 The service starts once a platform token is written into
 /etc/ostrel-agent/ostrel-agent.yml.
EOF

dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"

#!/usr/bin/env bash
# Checks the agent's Debian package: lintian, then its life in a throw-away Debian 12 root made
# with debootstrap (minbase, from Debian's mirror; the bootstrap tarball is kept under the build
# tree, so only the first run downloads it):
#   install with apt-get (dependencies from the mirror), the system user, the owners and modes;
#   with the packaged configuration (no token) the agent refuses to run with its message;
#   with a token and the address of a local receiver it runs and posts;
#   `ostrel-agent service` writes the very unit the package ships; systemd-analyze verifies it;
#   an upgrade to the same version rebuilt with changed conffiles keeps the operator's edited
#   configuration and takes the untouched one;
#   purge leaves nothing of the package but the system user and the operator's own drop-in file.
# Every check is reported; the run fails when one fails. Needs root (debootstrap, chroot, mount).
#
# packaging/test-deb.sh [package.deb]   without a package, packaging/build-deb.sh makes one.
# OSTREL_PKG_BUILD_DIR: the build tree (build-pkg); OSTREL_PKG_KEEP=1 keeps the root.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/programs.sh
[[ $(id -u) -eq 0 ]] || { echo "test-deb: run as root (debootstrap, chroot)" >&2; exit 1; }
packaging/install-deps.sh
build=${OSTREL_PKG_BUILD_DIR:-build-pkg}
if [[ $# -ge 1 ]]; then
  deb=$(realpath "$1")
else
  deb=$(packaging/build-deb.sh "$build" | tail -n 1)
fi
cmake --build "$build" --target ostrel-receiver >/dev/null
build=$(cd "$build" && pwd)
receiver_bin=$(ostrel_receiver_bin "$build")

cache=$build/debootstrap
mkdir -p "$cache"
tarball=$cache/bookworm-minbase.tgz
mirror=http://deb.debian.org/debian
work=$(mktemp -d "$cache/run.XXXXXX")
root=$work/root
receiver_pid=
agent_pid=

cleanup() {
  local status=$?
  if [[ -n $agent_pid ]]; then kill -TERM "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  if [[ -n $receiver_pid ]]; then kill -TERM "$receiver_pid" 2>/dev/null || true; wait "$receiver_pid" 2>/dev/null || true; fi
  local mounted=0
  if mountpoint -q "$root/proc" 2>/dev/null; then umount "$root/proc" || umount -l "$root/proc" || mounted=1; fi
  if [[ -n ${OSTREL_PKG_KEEP:-} ]]; then
    echo "kept $work"
  elif [[ $mounted -eq 0 ]]; then
    rm -rf "$work"
  else
    echo "test-deb: $root/proc is still mounted; $work left in place" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

results=()
failed=0
check() {  # check <description> <command...>: runs the command, records ok or FAIL
  local what=$1
  shift
  if "$@" >"$work/check.out" 2>&1; then
    results+=("ok    $what")
  else
    results+=("FAIL  $what")
    failed=1
    sed 's/^/      /' "$work/check.out" | head -n 20 >&2
  fi
}
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
apt_in_root() {
  in_root env DEBIAN_FRONTEND=noninteractive apt-get -q -y --no-install-recommends \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "$@"
}
step() { echo "== $*"; }

# --- lintian ---------------------------------------------------------------------------------
step "lintian $(basename "$deb")"
lintian --pedantic "$deb" >"$work/lintian.txt" 2>&1 || true
grep -v 'running with root privileges' "$work/lintian.txt" || true
lintian_errors() { ! grep -q '^E:' "$work/lintian.txt"; }
check "lintian reports no error" lintian_errors

# --- the throw-away root -----------------------------------------------------------------------
if [[ ! -s $tarball ]]; then
  step "debootstrap: downloading Debian 12 minbase into $tarball"
  debootstrap --variant=minbase --make-tarball="$tarball.part" bookworm "$work/tarball" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
  mv "$tarball.part" "$tarball"
  rm -rf "$work/tarball"
fi
step "debootstrap: a Debian 12 minbase root in $root"
debootstrap --variant=minbase --unpack-tarball="$tarball" bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
mount -t proc proc "$root/proc"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/ostrel-agent.deb"
apt_in_root update >"$work/apt.log" 2>&1 || { tail -n 20 "$work/apt.log" >&2; exit 1; }

# --- install -----------------------------------------------------------------------------------
step "install: apt-get install ./ostrel-agent.deb"
check "apt-get installs the package and its dependencies" apt_in_root install /tmp/ostrel-agent.deb
# Owners by the root's own account names (the host's may give the same ids other names).
mode_of() { chroot "$root" stat -c '%a %U:%G' "$1"; }
expect_mode() { [[ $(mode_of "$1") == "$2" ]] || { echo "$1: $(mode_of "$1"), expected $2"; return 1; }; }
system_user() { chroot "$root" getent passwd ostrel-agent | grep ':/usr/sbin/nologin$'; }
check "system user ostrel-agent, no login shell" system_user
check "configuration 0640 root:ostrel-agent" expect_mode /etc/ostrel-agent/ostrel-agent.yml "640 root:ostrel-agent"
check "retention store 0750 ostrel-agent:ostrel-agent" expect_mode /var/lib/ostrel-agent "750 ostrel-agent:ostrel-agent"
check "log directory 0750 ostrel-agent:ostrel-agent" expect_mode /var/log/ostrel-agent "750 ostrel-agent:ostrel-agent"
check "drop-in directory present" test -d "$root/etc/ostrel-agent/conf.d"
check "unit enabled for multi-user.target" test -L "$root/etc/systemd/system/multi-user.target.wants/ostrel-agent.service"

# The paths the defaults and the unit use are the package's.
unit=$root/lib/systemd/system/ostrel-agent.service
check "unit runs /usr/bin/ostrel-agent as ostrel-agent" \
  grep -qx -e 'ExecStart=/usr/bin/ostrel-agent "run"' "$unit"
check "unit's user line" grep -qx 'User=ostrel-agent' "$unit"

# --- the packaged configuration: no token ------------------------------------------------------
step "run with the packaged configuration"
no_token() {
  local status=0
  timeout 20 chroot "$root" setpriv --reuid=ostrel-agent --regid=ostrel-agent --init-groups \
    /usr/bin/ostrel-agent run >"$work/no-token.out" 2>"$work/no-token.err" || status=$?
  cat "$work/no-token.err"
  [[ $status -eq 1 ]] && grep -qx 'Either a Ostrel Cloud Platform token or a gateway URL must be set' "$work/no-token.err"
}
check "without a token: exit 1, \"Either a Ostrel Cloud Platform token or a gateway URL must be set\"" no_token

# --- the same, with a token and a receiver ------------------------------------------------------
"$receiver_bin" --listen 127.0.0.1:0 --token package-test-token --output "$work/received" \
  >"$work/receiver.out" 2>"$work/receiver.err" &
receiver_pid=$!
address=$(ostrel_receiver_address "$work/receiver.out") || { cat "$work/receiver.err" >&2; exit 1; }

# The operator's edit of the packaged file: the token and, here, the receiver in place of the
# platform, with short periods. It has to survive the upgrade below.
sed -i -e 's|^  token: ""$|  token: package-test-token\n  data_endpoint: http://'"$address"'/v1/observability|' \
  -e 's|^  send_interval: 5m$|  send_interval: 2s|' -e 's|^  interval: 5m$|  interval: 2s\n  hostname: package-test|' \
  "$root/etc/ostrel-agent/ostrel-agent.yml"
run_and_post() {  # run_and_post <label>: runs the agent as its user for a few seconds
  : >"$work/received"
  chroot "$root" setpriv --reuid=ostrel-agent --regid=ostrel-agent --init-groups \
    /usr/bin/ostrel-agent run >"$work/agent-$1.out" 2>"$work/agent-$1.err" &
  agent_pid=$!
  sleep 7
  kill -TERM "$agent_pid"
  local status=0
  wait "$agent_pid" || status=$?
  agent_pid=
  local received
  received=$(grep -c . "$work/received" || true)
  echo "agent exit status $status, $received events received"
  echo "$1: $received events posted, exit status $status" >>"$work/posted.txt"
  tail -n 5 "$root/var/log/ostrel-agent/ostrel-agent.log" 2>/dev/null || true
  [[ $status -eq 0 && $received -gt 0 ]]
}
step "run with a token, posting to the receiver at $address"
check "with a token: runs as ostrel-agent, posts, stops cleanly on SIGTERM" run_and_post install
check "its log is in /var/log/ostrel-agent" test -s "$root/var/log/ostrel-agent/ostrel-agent.log"
nothing_root_owned() {
  local others
  others=$(chroot "$root" find /var/lib/ostrel-agent /var/log/ostrel-agent ! -user ostrel-agent) || return 1
  echo "$others"
  [[ -z $others ]]
}
check "everything it wrote belongs to ostrel-agent" nothing_root_owned

# --- the unit equals what the service command writes --------------------------------------------
step "ostrel-agent service, compared with the packaged unit"
same_unit() {
  # The command detects systemd by this directory; no service manager runs in the root, so its
  # enabling step fails after the unit is written, which is all that is compared here.
  mkdir -p "$root/run/systemd/system"
  in_root /usr/bin/ostrel-agent service >/dev/null 2>&1 || true
  rmdir "$root/run/systemd/system" "$root/run/systemd" 2>/dev/null || true
  local status=0
  diff -u "$unit" "$root/etc/systemd/system/ostrel-agent.service" || status=$?
  rm -f "$root/etc/systemd/system/ostrel-agent.service"
  return $status
}
check "the packaged unit is the one 'ostrel-agent service' writes" same_unit

step "systemd-analyze verify (systemd installed into the root for it)"
verify_unit() {
  apt_in_root install systemd >"$work/apt-systemd.log" 2>&1 || { tail -n 20 "$work/apt-systemd.log"; return 1; }
  in_root systemd-analyze verify /lib/systemd/system/ostrel-agent.service
}
check "systemd-analyze verify accepts the unit" verify_unit

# --- upgrade: the same version with changed conffiles -------------------------------------------
step "upgrade to the same version rebuilt with changed conffiles"
rebuilt=$work/rebuilt
dpkg-deb -R "$deb" "$rebuilt"
echo "# A later packaging of this file." >>"$rebuilt/etc/ostrel-agent/ostrel-agent.yml"
echo "# A later packaging of this file." >>"$rebuilt/etc/logrotate.d/ostrel-agent"
dpkg-deb --root-owner-group --build "$rebuilt" "$root/tmp/ostrel-agent-rebuilt.deb" >/dev/null
cp "$root/etc/ostrel-agent/ostrel-agent.yml" "$work/edited.yml"
check "dpkg installs the rebuilt package over the first" \
  in_root dpkg -i --force-confdef --force-confold /tmp/ostrel-agent-rebuilt.deb
check "the operator's edited configuration is kept" cmp "$work/edited.yml" "$root/etc/ostrel-agent/ostrel-agent.yml"
check "the new packaged configuration waits beside it (.dpkg-dist)" \
  grep -qx '# A later packaging of this file.' "$root/etc/ostrel-agent/ostrel-agent.yml.dpkg-dist"
check "an untouched conffile is replaced" grep -qx '# A later packaging of this file.' "$root/etc/logrotate.d/ostrel-agent"
check "configuration still 0640 root:ostrel-agent" expect_mode /etc/ostrel-agent/ostrel-agent.yml "640 root:ostrel-agent"
check "after the upgrade: runs and posts with the kept configuration" run_and_post upgrade

# --- purge -------------------------------------------------------------------------------------
step "purge"
# An administrator's own drop-in file, which purge must leave alone.
echo "collect: {system: true}" >"$root/etc/ostrel-agent/conf.d/site.yml"
check "apt-get purge" apt_in_root purge ostrel-agent
leftovers() {
  # Anything named after the package or owned by its user, outside what apt and dpkg keep.
  local uid
  uid=$(chroot "$root" id -u ostrel-agent)
  find "$root" -xdev \( -path "$root/proc" -o -path "$root/tmp" -o -path "$root/var/cache/apt" \) -prune -o \
    \( -name '*ostrel*' -o -uid "$uid" \) -print | sed "s|^$root||" | sort
  grep -l '^ostrel-agent:' "$root"/etc/passwd "$root"/etc/group "$root"/etc/shadow "$root"/etc/gshadow 2>/dev/null |
    sed "s|^$root||;s|\$|: the system user ostrel-agent|"
}
leftovers >"$work/leftovers.txt"
echo "left after purge:"
sed 's/^/  /' "$work/leftovers.txt"
only_expected_leftovers() {
  ! grep -vx -e '/etc/ostrel-agent' -e '/etc/ostrel-agent/conf.d' -e '/etc/ostrel-agent/conf.d/site.yml' \
    -e '/etc/[a-z]*: the system user ostrel-agent' "$work/leftovers.txt"
}
check "purge leaves only the system user and the administrator's own drop-in file" only_expected_leftovers
check "the administrator's drop-in file is kept" test -f "$root/etc/ostrel-agent/conf.d/site.yml"
rm -f "$root/etc/ostrel-agent/conf.d/site.yml"
rmdir "$root/etc/ostrel-agent/conf.d" "$root/etc/ostrel-agent"

echo
echo "== Summary ($(basename "$deb"))"
printf '%s\n' "${results[@]}"
echo "lintian: $(grep -c '^E:' "$work/lintian.txt" || true) errors, $(grep -c '^W:' "$work/lintian.txt" || true) warnings (listed above)"
sed 's/^/runs: /' "$work/posted.txt" 2>/dev/null || true
exit $failed

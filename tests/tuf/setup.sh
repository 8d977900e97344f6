#!/usr/bin/env bash
# Installs the pinned Node packages that build and read the update repositories of the tests
# into <dir> (under the build tree), with the two scripts beside them (Node finds the packages
# from a script's own directory). The install runs again only when the lock file changed since
# the last install that completed: the stamp is written after npm succeeds, so that an install
# cut short (no network, full disk) is not taken for a finished one by the next run.
set -euo pipefail
# setup.sh start <dir>
[[ ${1:-} == start ]] || { echo "usage: setup.sh start <dir>" >&2; exit 2; }
dir=${2:?directory}
here=$(cd "$(dirname "$0")" && pwd)
stamp=$dir/node_modules/.installed-package-lock.json
mkdir -p "$dir"
cp "$here/repo.mjs" "$here/client.mjs" "$dir/"
if [ -f "$stamp" ] && cmp -s "$here/package-lock.json" "$stamp"; then
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dir/"
cd "$dir"
# --prefer-offline: packages already in npm's cache are taken from it without asking the registry.
npm ci --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null
cp "$here/package-lock.json" "$stamp"

#!/usr/bin/env bash
# Installs the pinned Node packages that build and read the update repositories of the tests
# into <dir> (under the build tree), with the two scripts beside them (Node finds the packages
# from a script's own directory). The install runs again only when the lock file changed.
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
cp "$here/repo.mjs" "$here/client.mjs" "$dir/"
if [ -d "$dir/node_modules" ] && cmp -s "$here/package-lock.json" "$dir/package-lock.json"; then
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dir/"
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error >/dev/null

#!/usr/bin/env bash
# Installs the npm packages the tracing tests' receivers run on (package.json and the
# package-lock.json that pins every package, direct or not, beside this script) into
# <dir>/node_modules with `npm ci`, npm's cache in <dir>/npm-cache, so nothing outside the build
# tree is touched. An installation of the same package.json and lock is kept as it is; a changed
# lock reinstalls from the cache where it can. The installation has a time limit
# (OSTREL_NPM_SECONDS, 300 by default), and so has each download.
#
#   peers.sh <dir>
set -euo pipefail

dir=${1:?directory}
here=$(cd "$(dirname "$0")" && pwd)
limit=${OSTREL_NPM_SECONDS:-300}
mkdir -p "$dir"
if [[ -f $dir/installed ]] && cmp -s "$here/package.json" "$dir/package.json" &&
  cmp -s "$here/package-lock.json" "$dir/package-lock.json"; then
  exit 0
fi
rm -f "$dir/installed"
cp "$here/package.json" "$here/package-lock.json" "$dir/"
cd "$dir"
if ! timeout --kill-after=10 "$limit" npm ci --no-audit --no-fund --loglevel=error \
  --cache "$dir/npm-cache" --prefer-offline \
  --fetch-timeout=30000 --fetch-retries=2 --fetch-retry-maxtimeout=10000; then
  echo "npm ci failed, or ran over its $limit s" >&2
  exit 1
fi
touch "$dir/installed"

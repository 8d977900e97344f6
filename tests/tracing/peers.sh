#!/usr/bin/env bash
# Installs the npm packages the tracing tests' receivers run on (package.json beside this
# script) into <dir>/node_modules, with npm's cache in <dir>/npm-cache, so nothing outside the
# build tree is touched. An installation of the same package.json is kept.
#
#   peers.sh <dir>
set -euo pipefail

dir=${1:?directory}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
if cmp -s "$here/package.json" "$dir/package.json" && [ -f "$dir/installed" ]; then
  exit 0
fi
rm -f "$dir/installed"
cp "$here/package.json" "$dir/package.json"
cd "$dir"
npm install --no-audit --no-fund --no-package-lock --loglevel=error --cache "$dir/npm-cache"
touch "$dir/installed"

#!/usr/bin/env bash
# Installs the npm packages the tracing tests' receivers run on (package.json and package-lock.json
# beside this script) into <dir>; see npm_ci_into in tests/lib/npm.sh.
#
#   peers.sh start <dir>
set -euo pipefail
[[ ${1:-} == start ]] || { echo "usage: peers.sh start <dir>" >&2; exit 2; }
dir=${2:?directory}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/npm.sh
source "$here/../lib/npm.sh"
npm_ci_into "$here" "$dir"

#!/usr/bin/env bash
# Installs the pinned Node packages that build and read the update repositories of the tests into
# <dir> (under the build tree; see npm_ci_into in tests/lib/npm.sh), with the two scripts beside
# them: Node finds the packages from a script's own directory.
#
#   setup.sh start <dir>
set -euo pipefail
[[ ${1:-} == start ]] || { echo "usage: setup.sh start <dir>" >&2; exit 2; }
dir=${2:?directory}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/npm.sh
source "$here/../lib/npm.sh"
mkdir -p "$dir"
cp "$here/repo.mjs" "$here/client.mjs" "$dir/"
npm_ci_into "$here" "$dir"

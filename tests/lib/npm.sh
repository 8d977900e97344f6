# Sourced by the scripts that install the Node packages of a test fixture.

# npm_ci_into <source-dir> <dir>: installs the packages of <source-dir>'s package.json, every one
# pinned by its package-lock.json, into <dir>/node_modules with `npm ci`, npm's cache in
# <dir>/npm-cache, so that nothing outside the build tree is touched. An installation of the same
# package.json and lock that completed is kept as it is (the mark is written only after npm
# succeeded, so that an install cut short is done again); a changed lock reinstalls from the cache
# where it can. The installation has a time limit (OSTREL_NPM_SECONDS, 300 by default), and so has
# each download.
npm_ci_into() {
  local source=$1 dir=$2 limit=${OSTREL_NPM_SECONDS:-300}
  mkdir -p "$dir"
  if [[ -f $dir/installed ]] && cmp -s "$source/package.json" "$dir/package.json" &&
    cmp -s "$source/package-lock.json" "$dir/package-lock.json"; then
    return 0
  fi
  rm -f "$dir/installed"
  cp "$source/package.json" "$source/package-lock.json" "$dir/"
  if ! (cd "$dir" && timeout --kill-after=10 "$limit" npm ci --no-audit --no-fund --loglevel=error \
    --cache "$dir/npm-cache" --prefer-offline \
    --fetch-timeout=30000 --fetch-retries=2 --fetch-retry-maxtimeout=10000); then
    echo "npm ci in $dir failed, or ran over its $limit s" >&2
    return 1
  fi
  touch "$dir/installed"
}

#!/usr/bin/env bash
# Builds the palvo-proxy binary of a given commit (release preset), for the relay
# benchmark's baseline rows, and prints its path:
#
#   bin=$(bench/relay/build-at.sh COMMIT)
#   RELAY_BASELINE_BIN=$bin bench/relay/run.sh build/release
#
# The commit's files are taken with git archive into build/at-<commit> of this
# work tree (ignored by git, kept so that a second build is quick); the work tree
# and the repository are left as they are. BUILD_JOBS (6) caps the compile jobs.
set -euo pipefail

commit=${1:?usage: $0 COMMIT}
repo=$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)
sha=$(git -C "$repo" rev-parse --verify --short "$commit^{commit}")
tree=$repo/build/at-$sha

if [[ ! -f $tree/.complete ]]; then
  rm -rf "$tree"
  mkdir -p "$tree"
  git -C "$repo" archive "$sha" | tar -x -C "$tree"
  touch "$tree/.complete"
fi
(cd "$tree" && cmake --preset release >/dev/null &&
  cmake --build --preset release --target palvo-proxy -j "${BUILD_JOBS:-6}") >&2
echo "$tree/build/release/src/palvo-proxy"

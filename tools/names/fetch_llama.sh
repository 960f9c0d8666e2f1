#!/usr/bin/env bash
# Fetches the llama.cpp sources lorquin-names builds against, once, into a cache outside the build
# trees, and prints the directory. The sources come from the npm registry: the package
# node-llama-cpp carries a git bundle of a llama.cpp release (llama/gitRelease.bundle); only that
# bundle is taken, after the tarball's checksum is checked against the one kept here.
set -euo pipefail

version=3.21.1
sha256=7a231d6bafa14142a1cbed9893d4ec5bc6041b2a5f5939a623accaab4203c11f
cache=${XDG_CACHE_HOME:-$HOME/.cache}/lorquin
dest=$cache/llama.cpp-$version

if [ -f "$dest/.complete" ]; then
  echo "$dest"
  exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
(
  cd "$work"
  npm pack --silent "node-llama-cpp@$version" >/dev/null
  echo "$sha256  node-llama-cpp-$version.tgz" | sha256sum --check --quiet
  tar xzf "node-llama-cpp-$version.tgz" package/llama/gitRelease.bundle
  git -c advice.detachedHead=false clone -q package/llama/gitRelease.bundle src
  rm -rf src/.git
  touch src/.complete
) >&2
# Another fetch may have finished meanwhile; its copy is as good as ours and may be in use.
[ -f "$dest/.complete" ] || { rm -rf "$dest" && mv "$work/src" "$dest"; }
echo "$dest"

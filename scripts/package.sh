#!/usr/bin/env bash
# Builds the Debian packages from the Release build: wexa_<version>_<arch>.deb (the server, its
# units and tools) and, when the desktop manager is built, wexa-manager_<version>_<arch>.deb.
#
#   scripts/package.sh [--out DIR] [--build-dir DIR] [--no-build]
#
# --out: where the .deb goes (default build/package/). --build-dir: the configured build to
# pack (default build/release/). --no-build: pack what is built already (the package test).
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/package
build=build/release
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    *) echo "usage: scripts/package.sh [--out DIR] [--build-dir DIR] [--no-build]" >&2; exit 2 ;;
  esac
done

if [ "$do_build" = 1 ]; then
  scripts/install-deps.sh scripts/deps/build.list scripts/deps/package.list
  cmake --preset release >/dev/null
  cmake --build --preset release --target wexa_package_inputs
fi
if [ ! -f "$build/CPackConfig.cmake" ]; then
  echo "no configured build in $build (run cmake --preset release first)" >&2
  exit 1
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log" >&2
  echo "cpack failed" >&2
  exit 1
}
rm -rf "$out/_CPack_Packages"
# One line per package made: wexa, and wexa-manager when the desktop manager is built.
ls "$out"/*.deb

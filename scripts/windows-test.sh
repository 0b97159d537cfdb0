#!/usr/bin/env bash
# The Windows stage: builds WexaServer, WexaIndex, wexactl, KillRD and the Windows test programs
# with MinGW-w64 (preset "windows") and runs the tests under Wine, in a Wine prefix of its own
# below the build folder, then the end-to-end script (tests/windows/wine_e2e.py): the service
# installed, publishing and taken down under Wine, a Linux server fetching from it. Skipped
# with a line when MinGW-w64 or Wine cannot be installed.
# Only the wineserver of that prefix is ended at the close, never another.
set -euo pipefail
cd "$(dirname "$0")/.."

skip() {
  echo "== Windows stage skipped: $1"
  exit 0
}

scripts/install-deps.sh scripts/deps/windows.list || skip "MinGW-w64 or Wine could not be installed"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || true)
[ -n "$wine" ] || skip "no wine64"
command -v x86_64-w64-mingw32-g++-posix >/dev/null || skip "no x86_64-w64-mingw32-g++-posix"
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

echo "== Windows build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" --target wexa_windows_stage

export WINEPREFIX="$PWD/build/windows/wineprefix"
export WINEDEBUG=-all
# No browser engine or .NET runtime: the first start of a prefix would offer to install them.
export WINEDLLOVERRIDES="mscoree,mshtml="
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot -i >/dev/null 2>&1
fi
# Windows without a display: the null graphics driver still makes (hidden) windows.
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
"$wineserver" -w

echo "== Windows tests under Wine"
ctest --test-dir build/windows --output-on-failure -L windows --timeout 300

echo "== Windows end to end under Wine"
# Wine's services end with the last user process unless the wineserver stays; the trap above
# ends it with the stage. The Linux side is the Release build (WEXA_LINUX_BUILD to take another).
"$wineserver" -w
"$wineserver" -p
rc=0
python3 tests/windows/wine_e2e.py --wine "$wine" --windows-build build/windows \
  --linux-build "${WEXA_LINUX_BUILD:-build/release}" || rc=$?
# 77: a piece it needs is missing (it said which); the stage goes on without it.
[ "$rc" = 77 ] && echo "== Windows end to end skipped"
[ "$rc" = 0 ] || [ "$rc" = 77 ]

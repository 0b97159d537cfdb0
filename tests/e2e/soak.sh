#!/bin/bash
# Soak run by hand (not in ctest):  tests/e2e/soak.sh [MINUTES] [more soak.py options]
# Uses the release build of this checkout (cmake --preset release; build WexaServer, WexaIndex,
# wexactl). See soak.py for what it checks.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${WEXA_BUILD:-$here/../../build/release}
minutes=${1:-10}
shift || true
exec python3 "$here/soak.py" --server "$build/server/WexaServer" --ctl "$build/tools/wexactl" \
  --index "$build/index/WexaIndex" --minutes "$minutes" "$@"

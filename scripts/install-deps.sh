#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/deps/*.list (or in the list files given as
# arguments) that are not installed yet. Each area keeps its own list (one package per line,
# '#' starts a comment); benchmark-only packages live in bench/deps.list. The Windows stage's
# list (windows.list) is installed only when given by name.
set -euo pipefail
cd "$(dirname "$0")/.."

lists=("$@")
if [ ${#lists[@]} -eq 0 ]; then
  for l in scripts/deps/*.list; do
    [ "$l" = scripts/deps/windows.list ] || lists+=("$l")
  done
fi
wanted=$(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in $wanted; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing Debian packages: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

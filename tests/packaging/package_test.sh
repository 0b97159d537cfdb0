#!/usr/bin/env bash
# Builds the package from a configured, built tree and checks it without installing anything on
# this machine: the files land in a throw-away root (dpkg-deb -x), the maintainer scripts run
# against recording stand-ins of every command with an effect, the units are checked by
# systemd-analyze inside that root, and lintian judges the package.
#
#   package_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2

for tool in dpkg-deb cpack dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed (scripts/deps/package.list)"; exit 77; }
done

work=$(mktemp -d /tmp/wexa-pkgtest-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$src/scripts/package.sh" --no-build --build-dir "$build" --out "$work/out" >/dev/null ||
  { echo "FAIL: scripts/package.sh"; exit 1; }
deb=$(ls "$work"/out/wexa_*.deb 2>/dev/null)
manager_deb=$(ls "$work"/out/wexa-manager_*.deb 2>/dev/null)
[ -f "$deb" ] || { echo "FAIL: no package built"; exit 1; }
echo "packages: $deb $manager_deb"

# ---- Contents ----
root="$work/root"
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x"; exit 1; }
for p in WexaServer WexaIndex wexactl KillRD; do
  [ -x "$root/opt/wexa/$p" ] || fail "/opt/wexa/$p missing or not executable"
done
[ "$(readlink "$root/usr/bin/wexactl")" = /opt/wexa/wexactl ] || fail "/usr/bin/wexactl is not a link to /opt/wexa/wexactl"
for f in lib/systemd/system/wexa-server.service lib/systemd/system/wexa-index.service \
         etc/default/wexa-server etc/default/wexa-index usr/share/doc/wexa/copyright \
         usr/share/man/man1/wexactl.1.gz usr/share/man/man8/WexaServer.8.gz usr/share/man/man8/WexaIndex.8.gz \
         usr/share/bash-completion/completions/wexactl; do
  [ -f "$root/$f" ] || fail "/$f missing"
done
[ -d "$root/var/lib/wexa" ] || fail "/var/lib/wexa missing"
# Every WEXA_* variable the server reads at start is named in the settings file.
for v in WEXA_HOME WEXA_INDEX_SERVER WEXA_CONTROL_PORT WEXA_PEER_PORT WEXA_PUBLISH_ROOTS; do
  grep -q "^#$v=" "$root/etc/default/wexa-server" || fail "/etc/default/wexa-server does not name $v"
done
grep -q '^Environment=WEXA_HOME=/var/lib/wexa/$' "$root/lib/systemd/system/wexa-server.service" ||
  fail "the server unit does not set WEXA_HOME"

# The desktop manager comes in a package of its own, so a server needs no desktop libraries.
[ -e "$root/opt/wexa/WexaManager" ] && fail "the server package carries WexaManager"
if [ -f "$build/manager/app/WexaManager" ]; then
  if [ -f "$manager_deb" ]; then
    dpkg-deb -x "$manager_deb" "$work/manager-root"
    [ -x "$work/manager-root/opt/wexa/WexaManager" ] || fail "/opt/wexa/WexaManager missing"
    [[ "$(dpkg-deb -f "$manager_deb" Depends)" == *"wexa (= "* ]] || fail "wexa-manager does not depend on wexa"
  else
    fail "WexaManager is built but no wexa-manager package was made"
  fi
fi

# ---- Control data: runtime dependencies only, the settings files as conffiles ----
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for d in libc6 libstdc++6 libssl3 libsystemd0 adduser; do
  [[ "$depends" == *"$d"* ]] || fail "Depends lacks $d"
done
[[ "$depends" == *-dev* ]] && fail "Depends names a development package"
[[ "$depends" == *qt6* ]] && fail "the server package depends on desktop libraries"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
for c in /etc/default/wexa-server /etc/default/wexa-index; do
  grep -qx "$c" <<<"$conffiles" || fail "$c is not a conffile"
done

# ---- Units ----
if command -v systemd-analyze >/dev/null && [ -d /lib/systemd/system ]; then
  # The root needs the targets the units name; the host's unit folder lends them (no copy
  # replaces a file of the package).
  cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
  out=$(systemd-analyze verify --root="$root" wexa-server.service wexa-index.service 2>&1)
  rc=$?
  # Warnings (unknown keys, bad values) leave the exit code 0: any line is a failure.
  [ $rc -eq 0 ] && [ -z "$out" ] || fail "systemd-analyze verify (rc $rc): $out"
else
  echo "skipped: systemd-analyze verify (systemd-analyze not installed)"
fi

# ---- Maintainer scripts, run with every command that has an effect recorded instead ----
ctl="$work/control"
mkdir -p "$ctl"
dpkg-deb -e "$deb" "$ctl"
fakes="$work/fakes"
mkdir -p "$fakes"
log="$work/calls"
for c in adduser chown chmod dpkg-statoverride deb-systemd-helper deb-systemd-invoke systemctl rm rmdir; do
  cat >"$fakes/$c" <<FAKE
#!/bin/sh
echo "$c \$*" >>"$log"
# No statoverride is registered; every other command succeeds.
[ "$c" = dpkg-statoverride ] && exit 1
exit 0
FAKE
  chmod +x "$fakes/$c"
done
run_script() {  # name args...
  local s=$1
  shift
  : >"$log"
  sh -n "$ctl/$s" || fail "$s: syntax"
  PATH="$fakes:$PATH" sh -e "$ctl/$s" "$@" || fail "$s $*: exit $?"
}
expect_call() {  # pattern description
  grep -qE "$1" "$log" || { fail "$2 (calls: $(tr '\n' ';' <"$log"))"; }
}

run_script postinst configure
expect_call '^adduser --system --group .*wexa$' "postinst does not create the system user wexa"
expect_call '^chown wexa:wexa /var/lib/wexa$' "postinst does not give /var/lib/wexa to wexa"
expect_call '^deb-systemd-helper enable wexa-server.service$' "postinst does not enable wexa-server"
grep -q 'enable wexa-index' "$log" && fail "postinst enables wexa-index"

run_script postinst configure 0.0.9  # an upgrade: no new enable decision is forced
expect_call '^deb-systemd-helper (enable|update-state) wexa-server.service$' "upgrade skips the unit state"

run_script prerm remove
run_script postrm remove
expect_call '^deb-systemd-helper mask wexa-server.service wexa-index.service$' "postrm remove does not mask the units"
run_script postrm purge
expect_call '^rm -rf /var/lib/wexa/Data ' "purge keeps the server's data"
expect_call '^rmdir /var/lib/wexa$' "purge does not try to remove the state folder"
grep -qE '^rm -rf /var/lib/wexa( |$)' "$log" && fail "purge deletes the whole state folder (media files included)"

# ---- lintian ----
if command -v lintian >/dev/null; then
  echo "lintian tags:"
  lintian --fail-on error --info "$deb" $manager_deb
  rc=$?
  [ $rc -eq 0 ] || fail "lintian reports errors (rc $rc)"
else
  echo "skipped: lintian (not installed; scripts/deps/package.list)"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package checks passed"

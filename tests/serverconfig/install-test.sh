#!/bin/sh
# The installed tree runs as the build tree does: `cmake --install` puts the configuration
# app, the daemon and the programs the daemon and the indexer start side by side, each
# executable, and the installed KSServerConfig runs the installed daemon, which registers
# its installed path in its unit; --status reads back what it wrote. All in a private home,
# with the system unit folder there too and an empty process table (this user's other
# daemons, from tests running meanwhile, are neither counted nor signalled).
#
#   install-test.sh CMAKE BUILD_DIR BINDIR DATADIR
set -eu
cmake=$1
build=$2
bindir=$3
datadir=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }
bin=$work/prefix/$bindir
for program in KSServerConfig KSServerStarter KSServerFileIndexer KSFileCrawler KSFileExtractor \
  ks-admin; do
  [ -f "$bin/$program" ] && [ -x "$bin/$program" ] || fail "$bin/$program is not an installed program"
done
[ -f "$work/prefix/$datadir/applications/com.velmordev.KSServerConfig.desktop" ] ||
  fail "the desktop entry is not installed"

home=$work/home
mkdir -p "$home/data" "$home/config" "$home/state" "$home/etc/kestrun" "$home/run" \
  "$home/system-units" "$home/proc"
chmod 700 "$home/run"
printf 'SystemUnitFolder = string:%s\n' "$home/system-units" \
  >"$home/etc/kestrun/com.velmordev.KestrunPro.prefs"
config() {
  env -u KS_SERVERCONFIG_DAEMON HOME="$home" XDG_DATA_HOME="$home/data" \
    XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" XDG_CONFIG_DIRS="$home/etc" \
    XDG_RUNTIME_DIR="$home/run" KS_SERVERCONFIG_PROC="$home/proc" QT_QPA_PLATFORM=offscreen \
    "$bin/KSServerConfig" "$@"
}

unit=com.velmordev.kestrun.serverstarter.service
out=$(config --apply --start-mode 1 --port 50321) || fail "--apply: $out"
# The daemon's rule: root's own program, which only root can change, gets the system unit.
if [ -f "$home/system-units/$unit" ]; then
  written=$home/system-units/$unit
  mode=2
else
  written=$home/config/systemd/user/$unit
  mode=1
fi
[ -f "$written" ] || fail "the installed daemon wrote no unit"
grep -q "^ExecStart=\"$bin/KSServerStarter\" " "$written" ||
  fail "the unit does not run the installed daemon: $(grep ExecStart "$written")"
expected=$(printf 'Not running\nmode: %s\nport: 50321' "$mode")
[ "$out" = "$expected" ] || fail "--apply printed: $out"
status=$(config --status) || fail "--status: $status"
[ "$status" = "$expected" ] || fail "--status printed: $status"

out=$(config --apply --start-mode 0 --port variable) || fail "--apply: $out"
[ ! -e "$written" ] || fail "the installed daemon left its unit"
status=$(config --status) || fail "--status: $status"
[ "$status" = "$(printf 'Not running\nmode: 0\nport: variable')" ] || fail "--status printed: $status"
echo "installed tree: $bin"

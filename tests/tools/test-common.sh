# The set-up the tools' tests share. A test sources it right after `set -euo pipefail` and
# its own variables, with the name it reports under:
#   . "$(dirname "$0")/test-common.sh" NAME
# and gets:
#   $work          a fresh folder, removed on every way out;
#   a private home in $work: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CONFIG_DIRS and
#                  XDG_RUNTIME_DIR (owner only) point there and exist, so that no user's
#                  settings, preferences, indexes or sockets are read or touched;
#   cleanup        when the test defines a function of that name, it runs first on every
#                  way out, with the exit status as $1 (to stop the processes it started);
#   fail MESSAGE   "NAME: MESSAGE" on stderr, and the test ends with status 1;
#   wait_for [TENTHS] COMMAND...
#                  runs COMMAND every 0.1 s until it succeeds, for at most TENTHS tenths of
#                  a second (200, 20 s, when not given); fails when it never did.
test_name=$1
work=$(mktemp -d)

run_cleanup() {
  local status=$?
  if declare -F cleanup >/dev/null; then cleanup "$status" || true; fi
  rm -rf "$work"
}
trap run_cleanup EXIT

fail() { echo "$test_name: $*" >&2; exit 1; }

wait_for() {
  local tenths=200 i
  if [[ $1 =~ ^[0-9]+$ ]]; then
    tenths=$1
    shift
  fi
  for ((i = 0; i < tenths; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
       XDG_CONFIG_DIRS="$work/etc" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CONFIG_DIRS" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

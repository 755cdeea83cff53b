# Shell pieces shared by scripts/test, scripts/run and scripts/bench. Source
# it; it defines functions and changes nothing by itself.

# Wine turns the command line into UTF-16 from the locale's character set,
# and the rig answers message boxes with the English buttons' keys.
useWineLocale() {
  export LANG=C.UTF-8 LC_ALL=C.UTF-8
  unset LANGUAGE
}

# startXvfb WORKDIR: starts an Xvfb on a free display number (Xvfb picks it
# and writes it to fd 3), in a session of its own, and exports DISPLAY.
# Sets xvfbPid. Returns non-zero, with Xvfb's log on stderr, when it did not
# start within 20 s.
startXvfb() {
  local work=$1
  setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" \
    </dev/null >"$work/xvfb.log" 2>&1 &
  xvfbPid=$!
  for _ in $(seq 200); do
    grep -q . "$work/display" 2>/dev/null && break
    kill -0 "$xvfbPid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q . "$work/display" 2>/dev/null; then
    cat "$work/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=:$(head -n1 "$work/display")
}

# stopXvfb: ends the Xvfb that startXvfb started, if any.
stopXvfb() {
  if [ -n "${xvfbPid:-}" ]; then
    kill "$xvfbPid" 2>/dev/null
    wait "$xvfbPid" 2>/dev/null
    xvfbPid=
  fi
}

# endPrefix PREFIX: ends every process of a Wine prefix and waits for its
# server, the one kept by `wine-run --start-server` too (by its pid), each
# step bounded; nothing when the prefix does not exist.
endPrefix() {
  local prefix=$1
  [ -d "$prefix" ] || return 0
  VELUNARA_WINEPREFIX=$prefix bash "$(dirname "${BASH_SOURCE[0]}")/wine-run" --stop-server
  return 0
}

# startBusyLoops N: starts N busy loops (a shell spinning on the processor
# each), to run tests beside a load as a busy machine gives them. Sets
# busyPids; stopBusyLoops ends them by those pids.
startBusyLoops() {
  local n=$1 i
  busyPids=()
  for ((i = 0; i < n; i++)); do
    bash -c 'while :; do :; done' </dev/null >/dev/null 2>&1 &
    busyPids+=($!)
  done
}

# stopBusyLoops: ends the loops that startBusyLoops started, if any.
stopBusyLoops() {
  local pid
  for pid in "${busyPids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  busyPids=()
}

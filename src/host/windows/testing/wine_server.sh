# Sourced by whatever runs Windows programs under Wine. keep_wine_server
# makes the prefix, whole, then starts the one server that $WINEPREFIX will
# have until `wineserver -k`. A server that a `wine` starts by itself ends a
# few seconds after its last program, and a `wine` that meets it on its way
# out fails ("recvmsg: Connection reset by peer"); a kept server never leaves.
#
# Starting Wine has failed on a fresh CI machine with nothing to say which
# step failed or why. So each step's output goes to a log that is shown when
# the step fails, and a failed start is tried again from a new prefix, the
# failed one kept beside it for a look.
keep_wine_server() {
  local attempt log status
  for attempt in 1 2 3; do
    log=$(mktemp "${TMPDIR:-/tmp}/plenvar-wine-start-XXXXXX") || return 1
    status=0
    start_wine_server_once "$log" || status=$?
    rm -f "$log"
    [[ $status -eq 0 ]] && return 0
    echo "wine_server.sh: starting Wine in $WINEPREFIX failed (attempt $attempt of 3)" >&2
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    if [[ -d $WINEPREFIX ]]; then
      local aside
      aside=$(mktemp -d "$WINEPREFIX.failed-XXXXXX") && mv "$WINEPREFIX" "$aside/" &&
        echo "wine_server.sh: the failed prefix is kept in $aside" >&2
    fi
  done
  return 1
}

# One try, each step's output in the log LOG: returns non-zero, having named
# the failed step and shown the log, if any step fails.
start_wine_server_once() {
  local log=$1
  mkdir -p "$WINEPREFIX" || return 1
  # One left of an earlier run, kept or on its way out, is ended first.
  wineserver -k 2>/dev/null || true
  wine_step "$log" "wait for an earlier server to end" wineserver -w || return 1
  # The prefix is made first, under a server of wineboot's own. wineboot lets
  # its caller go before the prefix is whole (its Windows folders come later,
  # from helpers it leaves running), so wait for that server to end: it ends
  # only after the last of them.
  wine_step "$log" "make the prefix (wineboot --init)" wineboot --init || return 1
  wine_step "$log" "wait for wineboot's server to end" wineserver -w || return 1
  # It returns once the new server listens, and fails where one still does.
  wine_step "$log" "start the kept server (wineserver -p)" wineserver -p || return 1
  # The first program under it starts the helper services, which keep its
  # standard streams: give it none but the log, a file that no one waits on.
  wine_step "$log" "start the helper services (wine cmd /c exit)" wine cmd /c exit
}

# wine_step LOG WHAT COMMAND...: runs COMMAND with no input and its output
# added to LOG; if it fails, says what failed, its exit status and the log.
wine_step() {
  local log=$1 what=$2 status=0
  shift 2
  "$@" </dev/null >>"$log" 2>&1 || status=$?
  if [[ $status -ne 0 ]]; then
    echo "wine_server.sh: could not $what: exit status $status; its output:" >&2
    sed 's/^/  /' "$log" >&2
    return 1
  fi
}

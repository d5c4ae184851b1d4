# Sourced by whatever runs Windows programs under Wine. keep_wine_server
# makes the prefix, whole, then starts the one server that $WINEPREFIX will
# have until `wineserver -k`. A server that a `wine` starts by itself ends a
# few seconds after its last program, and a `wine` that meets it on its way
# out fails ("recvmsg: Connection reset by peer"); a kept server never leaves.
keep_wine_server() {
  mkdir -p "$WINEPREFIX"
  # One left of an earlier run, kept or on its way out, is ended first.
  wineserver -k 2>/dev/null || true
  wineserver -w
  # The prefix is made first, under a server of wineboot's own. wineboot lets
  # its caller go before the prefix is whole (its Windows folders come later,
  # from helpers it leaves running), so wait for that server to end: it ends
  # only after the last of them.
  wineboot --init </dev/null >/dev/null 2>&1
  wineserver -w
  # It returns once the new server listens, and fails where one still does.
  wineserver -p
  # The first program under it starts the helper services, which keep its
  # standard streams: give it none, or whoever waits on those waits for them.
  wine cmd /c exit </dev/null >/dev/null 2>&1
}

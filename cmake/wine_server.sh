#!/bin/sh
# wine_server.sh WINE start|stop
# Starts the Wine server that every Windows test of this build talks to and
# makes the prefix (WINEPREFIX) with it, or ends the server and what runs
# under it. The server and the system programs it starts write to wine.log
# beside the prefix, never to the output of a test: ctest waits until a
# test's output is closed, so a server started from inside one test would
# hold that test open until all the others were done.
set -u
wine=$1
server="$(dirname "$wine")/wineserver"
log="$(dirname "$WINEPREFIX")/wine.log"
case $2 in
start)
  mkdir -p "$WINEPREFIX"
  # -p: the server stays until it is told to stop, so that the tests do not
  # each pay for its start and the system programs'. It refuses to start
  # when one runs already (say, left by an interrupted run): that one serves.
  "$server" -p </dev/null >>"$log" 2>&1 || true
  if ! "$wine" wineboot --init </dev/null >>"$log" 2>&1; then
    echo "the Wine prefix could not be made; $log says:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  ;;
stop)
  "$server" -k </dev/null >>"$log" 2>&1 || true
  ;;
esac

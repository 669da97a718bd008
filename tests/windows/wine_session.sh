#!/bin/sh
# Starts or stops the Wine session the Windows tests run in, for the prefix
# named by WINEPREFIX (inside the build directory).
#
#   start: a persistent wineserver, then one throwaway program so that Wine's
#          helper processes are up; both with their streams on /dev/null, so
#          that none of them holds a test's standard error open.
#   stop:  ends the server and its helpers.
set -eu
: "${WINEPREFIX:?WINEPREFIX must name the prefix}"
export WINEDEBUG=-all
case "${1:-}" in
  start)
    mkdir -p "$WINEPREFIX"
    # Fails when a server for this prefix is running already, which serves.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    # A new prefix takes several seconds to lay out, once.
    wine cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac

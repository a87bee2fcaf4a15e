#!/usr/bin/env bash
# The Wine prefix that the Windows tests of one run share: made anew with a
# server that stays up until "stop", so that a program starts in a tenth of a
# second instead of bringing up Wine's server and services every time.
# Usage: prefix.sh start PREFIX [TRACE-FOLDER] | stop PREFIX
set -euo pipefail
action=$1 prefix=$2 traces=${3:-}
# No menu builder: it would put the shortcuts that an installer makes in the
# prefix into the Linux user's menus.
export WINEPREFIX=$prefix WINEDEBUG=-all,err+all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

case $action in
start)
    [ -d "$prefix" ] && { wineserver -k 2>/dev/null || true; rm -rf "$prefix"; }
    mkdir -p "$prefix"
    [ -n "$traces" ] && { rm -rf "$traces"; mkdir -p "$traces"; }
    # Wine's processes stay up past this script: none may hold ctest's output
    # pipe. The server prints nothing but a dump of its objects, each time a
    # virtual unit's terminal hangs up.
    wineserver -p >/dev/null 2>&1 </dev/null
    # No Mono or Gecko to install, no display: a prefix in seconds.
    wineboot -i >"$prefix.log" 2>&1 </dev/null || { cat "$prefix.log"; exit 1; }
    # The set-up leaves a second service manager behind, which holds the
    # service database: a program that uses COM (an installer) would wait
    # 20 s for the RPC service each time. A fresh start has one.
    wineserver -k
    wineserver -w
    wineserver -p >/dev/null 2>&1 </dev/null
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >>"$prefix.log" 2>&1 </dev/null
    echo "Wine prefix $prefix ready"
    ;;
stop)
    wineserver -k 2>/dev/null || true
    rm -rf "$prefix" "$prefix.log"
    ;;
*) echo "usage: prefix.sh start PREFIX [TRACE-FOLDER] | stop PREFIX" >&2; exit 2 ;;
esac

#!/bin/sh
# The Wine session of a Windows test run: `start PREFIX` makes the prefix (once per build
# folder), starts one persistent wineserver and warms it; `stop PREFIX` ends that server.
set -eu
action=$1
export WINEPREFIX="$2" WINEARCH=win64 WINEDEBUG=-all

# Nothing started here may hold ctest's output pipe: every Wine process gets /dev/null.
quiet() { "$@" </dev/null >/dev/null 2>&1; }

case "$action" in
start)
    if [ ! -f "$WINEPREFIX/.ravelkin-ready" ]; then
        rm -rf "$WINEPREFIX"
        quiet wineboot -i
        # Without a window manager (Xvfb alone) every hidden window costs 2 s and no
        # caption is drawn, unless Wine manages its windows itself.
        quiet wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f
        quiet wineserver -w
        touch "$WINEPREFIX/.ravelkin-ready"
    fi
    # A run that was cut short may have left its server behind: start afresh
    # (a running one would make -p fail).
    quiet wineserver -k || true
    quiet wineserver -w || true
    quiet wineserver -p
    quiet wine cmd /c exit
    ;;
stop)
    quiet wineserver -k || true
    ;;
*)
    echo "usage: wine_session.sh start|stop PREFIX" >&2
    exit 2
    ;;
esac

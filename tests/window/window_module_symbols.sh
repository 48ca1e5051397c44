#!/bin/sh
# The program links no GTK, and the window module exports its entry point only
# and holds none of the program's state (a second copy of dialogWindow or of the
# build settings in the module would be silently out of step with the program's).
# Usage: window_module_symbols.sh PROGRAM MODULE
set -u
program=$1
module=$2
command -v readelf >/dev/null && command -v nm >/dev/null || { echo "binutils missing"; exit 77; }
status=0

needed=$(readelf -d "$program" | grep NEEDED | grep -E 'lib(gtk|gdk|glib|gobject|gio|pango|cairo|X11)' || true)
if [ -n "$needed" ]; then
    echo "$program links the toolkit:"; echo "$needed"; status=1
fi

# Strong dynamic exports; the weak and unique ones are libstdc++'s inline
# templates, and the three linker symbols mark the module's own sections.
exports=$(nm -D --defined-only "$module" | awk '$2 ~ /^[TDBR]$/ { print $3 }' |
    grep -v -x -E 'ravelkinOpenWindow|_edata|_end|__bss_start|_init|_fini' || true)
if [ -n "$exports" ]; then
    echo "$module exports more than its entry point:"; echo "$exports"; status=1
fi
nm -D --defined-only "$module" | grep -q ' T ravelkinOpenWindow$' ||
    { echo "$module does not export ravelkinOpenWindow"; status=1; }

copies=$(nm -C "$module" | grep -E 'dialogWindow|setMessageBoxHost|setDialogItemText|buildSettings|currentFile|currentUrl|runUpdate' || true)
if [ -n "$copies" ]; then
    echo "$module holds the program's own state or code:"; echo "$copies"; status=1
fi
exit $status

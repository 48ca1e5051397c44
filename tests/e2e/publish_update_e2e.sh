#!/usr/bin/env bash
# End to end: ravelkin-publish writes a tree, a real server serves it (ravelkin-serve, or
# nginx with the configuration docs/serving.md recommends), and ravelkin-updater-testable
# installs it into an empty folder and brings an old release up to date; every release
# file must then be byte-identical, and the old release must fetch only what changed.
# Usage: publish_update_e2e.sh serve|nginx PUBLISH SERVE UPDATER
# Exit 0 passed, 1 failed, 77 skipped (nginx not installed).
set -euo pipefail
kind=$1 publish=$2 serve=$3 updater=$4

if [ "$kind" = nginx ]; then
    nginx=$(command -v nginx || true)
    [ -z "$nginx" ] && [ -x /usr/sbin/nginx ] && nginx=/usr/sbin/nginx
    if [ -z "$nginx" ]; then
        echo "SKIP: nginx is not installed (scripts/deps test)"
        exit 77
    fi
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/ravelkin-e2e-XXXXXX")
server_pid=
cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null || true
        for _ in $(seq 1 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# --- the release and an older one ---
make_release() {  # make_release DIR VERSION
    local dir=$1 version=$2
    mkdir -p "$dir/data/levels" "$dir/data/deep/er/still" "$dir/sounds"
    printf '#!/bin/sh\necho "zorbin %s started"\n' "$version" >"$dir/zorbin.exe"
    echo "version $version" >"$dir/data/version.txt"
    echo "level one" >"$dir/data/levels/level1.map"
    echo "level two, $version" >"$dir/data/levels/level2.map"
    echo "deep" >"$dir/data/deep/er/still/file.txt"
    echo "spaces" >"$dir/data/name with spaces.txt"
    : >"$dir/empty.bin"
    awk -v seed="$version" 'BEGIN { s = 7; for (i = 0; i < 60000; i++) {
        s = (s * 69069 + 1) % 2147483648; printf "%08x %s\n", s, (i % 1000 == 0 ? seed : "") } }' \
        >"$dir/sounds/big.pak"
}
make_release "$tmp/release" 2
make_release "$tmp/old" 1
echo "same in both" >"$tmp/old/sounds/big.pak.keep"   # a file the release does not have
echo "save game" >"$tmp/old/data/save.slot"
cp "$tmp/release/data/levels/level1.map" "$tmp/old/data/levels/level1.map"

"$publish" "$tmp/release" "$tmp/site/updates" --quiet || fail "publish failed"
[ -f "$tmp/site/updates/update.dat" ] || fail "no update.dat"

# --- the server ---
if [ "$kind" = serve ]; then
    : >"$tmp/server.log"   # the server's own redirection may come after the first read
    "$serve" "$tmp/site/updates" --port 0 >"$tmp/server.log" 2>&1 &
    server_pid=$!
    port=
    for _ in $(seq 1 100); do
        port=$(sed -n 's|^Serving .* at http://127\.0\.0\.1:\([0-9]*\)/updates/$|\1|p' "$tmp/server.log")
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || fail "ravelkin-serve did not start: $(cat "$tmp/server.log")"
    requests() { grep -c '^GET /updates/' "$tmp/server.log" || true; }
    fetched_names() { sed -n 's|^GET /updates/\(.*\) 200 [0-9]*$|\1|p' "$tmp/server.log"; }
else
    mkdir -p "$tmp/nginx/tmp"
    chmod 755 "$tmp"
    port=
    for _ in $(seq 1 10); do
        candidate=$((20000 + RANDOM % 40000))
        cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 256; }
http {
    access_log $tmp/nginx/access.log;
    client_body_temp_path $tmp/nginx/tmp/body;
    proxy_temp_path $tmp/nginx/tmp/proxy;
    fastcgi_temp_path $tmp/nginx/tmp/fastcgi;
    uwsgi_temp_path $tmp/nginx/tmp/uwsgi;
    scgi_temp_path $tmp/nginx/tmp/scgi;
    server {
        listen 127.0.0.1:$candidate;
        root $tmp/site;
        gzip off;
        types { }
        default_type application/octet-stream;
        location /updates/ {
            location = /updates/update.dat { add_header Cache-Control "no-cache"; }
            location /updates/.ravelkin-publish/ { return 404; }
            add_header Cache-Control "public, max-age=300";
        }
    }
}
CONF
        "$nginx" -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" \
            </dev/null >"$tmp/nginx/out.log" 2>&1 &
        server_pid=$!
        for _ in $(seq 1 50); do
            if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$candidate/updates/update.dat"; then
                port=$candidate
                break
            fi
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.1
        done
        [ -n "$port" ] && break
        wait "$server_pid" 2>/dev/null || true   # port taken: nginx exited; try another
        server_pid=
    done
    [ -n "$port" ] || fail "nginx did not start: $(cat "$tmp/nginx/error.log" "$tmp/nginx/out.log" 2>/dev/null)"
    requests() { grep -c '"GET /updates/' "$tmp/nginx/access.log" || true; }
    fetched_names() { sed -n 's|.*"GET /updates/\([^ ]*\) HTTP/1\.[01]" 200 .*|\1|p' "$tmp/nginx/access.log" |
                      sed 's/%20/ /g'; }
    # The cache headers of the recommended configuration.
    curl -s -D - -o /dev/null "http://127.0.0.1:$port/updates/update.dat" | grep -qi '^Cache-Control: no-cache' ||
        fail "update.dat is not served with Cache-Control: no-cache"
fi
# Both servers keep the publisher's state to themselves.
ls "$tmp/site/updates/.ravelkin-publish/" >/dev/null || fail "the publisher left no state folder"
for state in "$tmp"/site/updates/.ravelkin-publish/*; do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/updates/.ravelkin-publish/${state##*/}")
    [ "$code" = 404 ] || fail "the publisher's state ${state##*/} is served ($code)"
done
url="http://127.0.0.1:$port/updates/"

run_updater() {  # run_updater GAME_DIR
    (cd "$1" && env -u DISPLAY -u WAYLAND_DISPLAY RAVELKIN_TEST_BASE_URL="$url" \
        timeout 120 "$updater" </dev/null >"$tmp/updater.out" 2>&1) || fail "updater exited non-zero: $(cat "$tmp/updater.out")"
}

same_as_release() {  # same_as_release GAME_DIR
    (cd "$tmp/release" && find . -type f | sort) | while read -r file; do
        cmp -s "$tmp/release/$file" "$1/$file" || fail "$1/$file differs from the release"
    done
}

# --- from an empty folder ---
mkdir "$tmp/fresh"
before=$(requests)
run_updater "$tmp/fresh"
same_as_release "$tmp/fresh"
extra=$(cd "$tmp/fresh" && find . -type f ! -name update.dat ! -name '*.log' | sort)
[ "$extra" = "$(cd "$tmp/release" && find . -type f | sort)" ] || fail "the fresh install holds other files: $extra"
diff -r -x update.dat -x update.rvk-state -x '*.log' "$tmp/release" "$tmp/fresh" || fail "diff -r: fresh install differs"
total=$(( $(requests) - before ))
# big.pak is big enough to be inflated on several cores: its index comes too.
[ "$total" -eq 10 ] || fail "expected 10 requests (update.dat, 8 files, big.pak's index), saw $total"

# --- from the old release ---
before=$(requests)
run_updater "$tmp/old"
same_as_release "$tmp/old"
[ "$(cat "$tmp/old/data/save.slot")" = "save game" ] || fail "the player's save was touched"
[ -f "$tmp/old/sounds/big.pak.keep" ] || fail "a file outside the manifest was removed"
diff -r -x update.dat -x update.rvk-state -x '*.log' -x save.slot -x big.pak.keep "$tmp/release" "$tmp/old" ||
    fail "diff -r: updated install differs"
got=$(fetched_names | tail -n $(( $(requests) - before )) | sort | tr '\n' ' ')
# big.pak has a piece index; every piece of it changed, so it is then fetched whole.
want="data/levels/level2.map data/version.txt sounds/big.pak sounds/big.pak.rvk-pieces update.dat zorbin.exe "
[ "$got" = "$want" ] || fail "the old release fetched [$got], expected [$want]"

# --- an up-to-date install fetches the manifest only ---
before=$(requests)
run_updater "$tmp/old"
[ $(( $(requests) - before )) -eq 1 ] || fail "an up-to-date install fetched more than update.dat"

# --- a cut transfer is continued: the rest with Range and If-Range, a 206 ---
stream="$tmp/site/updates/sounds/big.pak"
size=$(stat -c %s "$stream")
half=$((size / 2))
tag=$(curl -s -I "${url}sounds/big.pak" | sed -n 's/^[Ee][Tt][Aa][Gg]: *\(.*\)\r$/\1/p')
[ -n "$tag" ] || fail "the server sent no ETag for sounds/big.pak"
partial_sent() {  # bytes the server logged for 206 answers to sounds/big.pak
    if [ "$kind" = serve ]; then
        sed -n 's|^GET /updates/sounds/big.pak 206 \([0-9]*\)$|\1|p' "$tmp/server.log"
    else
        sed -n 's|.*"GET /updates/sounds/big.pak HTTP/1\.[01]" 206 \([0-9]*\) .*|\1|p' "$tmp/nginx/access.log"
    fi
}
resume_into() {  # resume_into GAME_DIR VALIDATOR
    rm -f "$1/sounds/big.pak"
    head -c "$half" "$stream" >"$1/sounds/big.pak.rvk-download"
    printf '%s' "$2" >"$1/sounds/big.pak.rvk-validator"
    run_updater "$1"
    same_as_release "$1"
    left=$(cd "$1" && find . -name '*.rvk-*' ! -name update.rvk-state)
    [ -z "$left" ] || fail "a resume left $left behind"
}
resume_into "$tmp/old" "$tag"
[ "$(partial_sent | tail -n 1)" = "$((size - half))" ] ||
    fail "the rest of sounds/big.pak was not fetched alone with a 206: [$(partial_sent | tr '\n' ' ')]"
# A validator of another version: the whole file, no 206.
before=$(partial_sent | wc -l)
resume_into "$tmp/old" '"another-version"'
[ "$(partial_sent | wc -l)" -eq "$before" ] || fail "a part of another version was continued"

echo "PASS ($kind)"

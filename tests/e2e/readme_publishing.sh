#!/usr/bin/env bash
# Runs the commands of the README's "Publishing a release" block as they are written, in a
# fresh folder holding examples/sample-game as release/, and checks that they give a working
# development server: the URL it prints has the form the updater's base URL takes
# (http://HOST:PORT/updates/), it serves the published update.dat and update.dat.sig, and an
# updater pointed at it installs the release. One change to the text: the server's
# "--port 8080" becomes "--port 0" (a free port), as 8080 may be taken on a test machine.
# Usage: readme_publishing.sh README PUBLISH SERVE UPDATER SAMPLE_GAME
set -euo pipefail
readme=$1 publish=$2 serve=$3 updater=$4 sample=$5

tmp=$(mktemp -d "${TMPDIR:-/tmp}/ravelkin-readme-XXXXXX")
server_pid=
cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The shell block between "## Publishing a release" and the next heading.
commands=$(awk '/^## Publishing a release/ { inside = 1; next }
                inside && /^## / { exit }
                inside && /^```sh/ { code = 1; next }
                code && /^```/ { code = 0; next }
                code' "$readme")
grep -q '^ravelkin-publish ' <<<"$commands" || fail "no ravelkin-publish command in the README block"
grep -q '^ravelkin-serve ' <<<"$commands" || fail "no ravelkin-serve command in the README block"

# The programs as the README names them.
mkdir -p "$tmp/bin" "$tmp/work" "$tmp/game"
ln -s "$publish" "$tmp/bin/ravelkin-publish"
ln -s "$serve" "$tmp/bin/ravelkin-serve"
export PATH="$tmp/bin:$PATH"
cp -R "$sample" "$tmp/work/release"
cd "$tmp/work"

: >server.log
while IFS= read -r line; do
    [ -n "$line" ] || continue
    case "$line" in
        ravelkin-serve\ *)
            served=${line/--port 8080/--port 0}
            [ "$served" != "$line" ] || fail "the server command has no --port 8080: $line"
            bash -c "exec $served" >server.log 2>&1 </dev/null &
            server_pid=$!
            ;;
        *)
            bash -c "$line" >>commands.log 2>&1 </dev/null ||
                fail "the README command failed: $line"$'\n'"$(cat commands.log)"
            ;;
    esac
done <<<"$commands"
[ -n "$server_pid" ] || fail "the server was not started"

url=
for _ in $(seq 1 100); do
    url=$(sed -n 's|^Serving .* at \(http://[^ ]*\)$|\1|p' server.log)
    [ -n "$url" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$url" ] || fail "the server did not start: $(cat server.log)"
[[ "$url" =~ ^http://[^/]+/updates/$ ]] || fail "the server's URL $url is not a base URL the updater takes"

# What the publish commands wrote is what the server answers.
published=$(sed -n 's|^ravelkin-serve \([^ ]*\) .*|\1|p' <<<"$commands" | head -n 1)
for name in update.dat update.dat.sig; do
    [ -f "$published/$name" ] || fail "the README's commands wrote no $published/$name"
    curl -sf --max-time 10 -o "$tmp/$name" "$url$name" || fail "$url$name is not served"
    cmp -s "$tmp/$name" "$published/$name" || fail "$url$name is not the published $name"
done

# An updater with that base URL installs the release.
(cd "$tmp/game" && env -u DISPLAY -u WAYLAND_DISPLAY RAVELKIN_TEST_BASE_URL="$url" \
    timeout 120 "$updater" </dev/null >"$tmp/updater.out" 2>&1) ||
    fail "the updater exited non-zero: $(cat "$tmp/updater.out")"
diff -r -x update.dat -x update.rvk-state -x '*.log' "$tmp/work/release" "$tmp/game" || fail "the installed game differs from the release"
echo "PASS"

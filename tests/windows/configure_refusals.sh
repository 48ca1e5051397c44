#!/bin/sh
# A Windows build refuses at configure time what it cannot do, and says why:
# signed manifests without a libsodium for Windows, and UPDATE_CA_FILE; with the
# libsodium of scripts/deps windows a public key is taken.
# Usage: configure_refusals.sh SOURCE_DIR TOOLCHAIN_FILE SCRATCH_DIR
set -u
source=$1 toolchain=$2 scratch=$3
failures=0

expect_refusal() {  # LABEL TEXT -D...
    label=$1 text=$2; shift 2
    rm -rf "$scratch"
    output=$(cmake -S "$source" -B "$scratch" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DRAVELKIN_BUILD_TESTS=OFF "$@" 2>&1)
    status=$?
    flat=$(printf '%s' "$output" | tr -s ' \n' '  ')
    if [ $status -eq 0 ]; then
        echo "FAIL $label: configure succeeded"; failures=$((failures + 1))
    elif ! printf '%s' "$flat" | grep -qF -e "$text"; then
        echo "FAIL $label: no '$text' in:"; printf '%s\n' "$output"; failures=$((failures + 1))
    else
        echo "ok   $label"
    fi
}

key=$(printf '0123456789abcdef%.0s' 1 2 3 4)
no_deps=-DRAVELKIN_MINGW_DEPS_PREFIX=$scratch-no-deps  # a prefix without libsodium
expect_refusal "public key without libsodium" \
    "signed manifests need libsodium built for Windows, and pkg-config finds none" \
    -DUPDATE_PUBLIC_KEY="$key" "$no_deps"
expect_refusal "how to get it" "Run scripts/deps windows" -DUPDATE_PUBLIC_KEY="$key" "$no_deps"
expect_refusal "a studio's own" "-DCMAKE_PREFIX_PATH=<its install prefix>" \
    -DUPDATE_PUBLIC_KEY="$key" "$no_deps"

# With the libsodium that scripts/deps windows builds, the key is taken.
rm -rf "$scratch"
if output=$(cmake -S "$source" -B "$scratch" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DRAVELKIN_BUILD_TESTS=OFF -DUPDATE_PUBLIC_KEY="$key" 2>&1); then
    echo "ok   public key with libsodium"
else
    echo "FAIL public key with libsodium: configure failed:"; printf '%s\n' "$output"
    failures=$((failures + 1))
fi
expect_refusal "CA file" "UPDATE_CA_FILE is Linux-only" -DUPDATE_CA_FILE=/etc/ssl/certs/ca.pem
rm -rf "$scratch"
exit $((failures > 0))

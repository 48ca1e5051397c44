#!/bin/sh
# The .exe a studio ships, built as a studio builds it (scripts/build-windows):
# twice, from two copies of the source into two build folders at other paths,
# the same bytes; then signed with a throwaway certificate (and signed again
# after a build with nothing to do), the signature checked by osslsigncode
# against the test CA and refused against another.
# Usage: release_build.sh SOURCE_DIR SCRATCH_DIR   (the scratch folder is made afresh)
set -eu
source_dir=$1
scratch=$2
fail() { echo "release_build: $*" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch/one" "$scratch/elsewhere/deeper/source"
# The second source tree: the checkout without its build folders.
(cd "$source_dir" && tar --exclude='./build*' --exclude='./.git' -cf - .) |
    (cd "$scratch/elsewhere/deeper/source" && tar -xf -)

jobs=${RAVELKIN_JOBS:-4}
# Both builds take the libraries scripts/deps built into this checkout (the copy has none).
settings="-DRAVELKIN_BUILD_TESTS=OFF -DRAVELKIN_BUILD_BENCH=OFF"
settings="$settings -DRAVELKIN_MINGW_DEPS_PREFIX=$source_dir/build-deps/x86_64-w64-mingw32"
# shellcheck disable=SC2086
RAVELKIN_JOBS=$jobs "$source_dir/scripts/build-windows" "$scratch/one/build" $settings \
    >"$scratch/one.log" 2>&1 || { cat "$scratch/one.log"; fail "the first build failed"; }
second="$scratch/elsewhere/deeper/source/scripts/build-windows"
# shellcheck disable=SC2086
RAVELKIN_JOBS=$jobs "$second" "$scratch/elsewhere/b" $settings >"$scratch/two.log" 2>&1 ||
    { cat "$scratch/two.log"; fail "the second build failed"; }

exe_one=$scratch/one/build/src/app/ravelkin-updater.exe
exe_two=$scratch/elsewhere/b/src/app/ravelkin-updater.exe
for file in "" .debug; do
    cmp "$exe_one$file" "$exe_two$file" ||
        fail "ravelkin-updater.exe$file differs between the two builds"
done
grep -a -q "$scratch" "$exe_one.debug" && fail "a build path is in ravelkin-updater.exe.debug"
grep -a -q "$source_dir" "$exe_one.debug" && fail "the source path is in ravelkin-updater.exe.debug"
echo "the same bytes from both builds: ravelkin-updater.exe $(wc -c <"$exe_one") bytes," \
    "ravelkin-updater.exe.debug $(wc -c <"$exe_one.debug") bytes"

# A throwaway code-signing certificate from a throwaway CA, in a PKCS#12 file.
keys=$scratch/keys
mkdir "$keys"
(
    cd "$keys"
    for ca in ca other-ca; do
        openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out $ca.pem -days 2 \
            -subj "/CN=Ravelkin Test $ca" -addext basicConstraints=critical,CA:TRUE \
            -addext keyUsage=critical,keyCertSign 2>/dev/null
    done
    openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr \
        -subj "/CN=Ravelkin Test Signer" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
        >signer.ext
    openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile signer.ext -out signer.pem 2>/dev/null
    openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.pfx \
        -passout pass:test-password
) || fail "openssl could not make the test certificate"

sign() {
    RAVELKIN_SIGN_PASSWORD=$1 RAVELKIN_JOBS=$jobs "$second" --sign "$keys/signer.pfx" \
        "$scratch/elsewhere/b" >"$scratch/sign.log" 2>&1
}
verify() {
    osslsigncode verify -in "$exe_two" -CAfile "$keys/$1.pem" >"$scratch/verify.log" 2>&1
}

sign wrong-password && fail "signed with a wrong password"
cmp -s "$exe_one" "$exe_two" || fail "a failed signing changed the .exe"
sign test-password || { cat "$scratch/sign.log"; fail "signing failed"; }
verify ca || { cat "$scratch/verify.log"; fail "the signature does not verify against the test CA"; }
verify other-ca && fail "the signature verifies against another CA"
# A build with nothing to do finds the signed .exe: it is signed afresh, once.
sign test-password || { cat "$scratch/sign.log"; fail "signing again failed"; }
verify ca || { cat "$scratch/verify.log"; fail "the .exe signed again does not verify"; }
grep -q "Number of verified signatures: 1" "$scratch/verify.log" ||
    { cat "$scratch/verify.log"; fail "signed again, the .exe does not carry one signature"; }
echo "signed: $(wc -c <"$exe_two") bytes, verified against the test CA, refused against another"
rm -rf "$scratch"

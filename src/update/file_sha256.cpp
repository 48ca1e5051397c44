/*
 * Hashes files with libsodium's incremental SHA-256 and converts digests to and from hex text. A
 * file passes through one fixed-size block, so memory does not grow with its length, and the
 * digest is written only once the whole file was read without error. The parser accepts exactly
 * the form the formatter writes: lower case, two digits a byte.
 */
#include "update/file_sha256.h"

#include <sodium.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "update/unique_fd.h"

namespace {

constexpr std::size_t READ_BLOCK_BYTES = 256 * 1024;

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

bool sha256OfFile(const char* path, Sha256& digest) {
    UniqueFile file(std::fopen(path, "rb"));
    if (!file) {
        return false;
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> block(READ_BLOCK_BYTES);
    for (;;) {
        std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
        if (got > 0) {
            crypto_hash_sha256_update(&state, block.data(), got);
        }
        // A short count means end of file or an error, which ferror tells apart below. A file of
        // exactly one block takes a second read, which returns 0.
        if (got < block.size()) {
            break;
        }
    }
    if (std::ferror(file.get())) {
        return false;
    }
    crypto_hash_sha256_final(&state, digest.data());
    return true;
}

bool parseSha256Hex(std::string_view text, Sha256& digest) {
    if (text.size() != digest.size() * 2) {
        return false;
    }
    for (std::size_t i = 0; i < digest.size(); ++i) {
        int high = hexValue(text[2 * i]);
        int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // "af" gives 10 * 16 + 15 = 175. When a later digit is bad, the bytes before it have
        // already been overwritten.
        digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

std::string sha256Hex(const Sha256& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (unsigned char byte : digest) {
        hex.push_back(DIGITS[byte >> 4]);
        hex.push_back(DIGITS[byte & 0x0F]);
    }
    return hex;
}

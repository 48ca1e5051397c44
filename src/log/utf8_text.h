// Where a byte string from outside (a name in update.dat, a release file's name) is valid UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at text[at],
// or 0 when none does there: a stray continuation byte, a cut sequence, an
// overlong form, a UTF-16 surrogate (U+D800-U+DFFF) or a code point above U+10FFFF.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

// Whether the whole text is well-formed UTF-8 (the empty text is).
bool isValidUtf8(std::string_view text);

// The length of the file under an open C stream, 64-bit on every platform.
#pragma once

#include <cstdint>
#include <cstdio>

// -1 when the system cannot report it.
std::int64_t streamLength(std::FILE* stream);

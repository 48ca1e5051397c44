// The length of the file under an open C stream, read and cut, 64-bit on every platform.
#pragma once

#include <cstdint>
#include <cstdio>

// -1 when the system cannot report it.
std::int64_t streamLength(std::FILE* stream);

// Flushes the stream and cuts its file at the stream's position when the file
// is longer (bytes written over an older file). False when a step fails.
bool cutStreamAtPosition(std::FILE* stream);

// Reading a regular file by offset, as the CRC-32 of the local check needs it; one
// implementation per platform.
#pragma once

#include <cstddef>
#include <cstdint>

// A POSIX descriptor or a Windows HANDLE; both platforms use -1 for none.
using FileHandle = std::intptr_t;
inline constexpr FileHandle NO_FILE = -1;

// Opens path for reading when it is a regular file, tells the system it will be
// read from start to end, and sets length to its size. NO_FILE when it cannot
// be opened or is not a regular file (a folder, a FIFO, a device); opening a
// FIFO never waits for a writer.
FileHandle openRegularFile(const char* path, std::int64_t& length);

// Reads up to size bytes at offset, retrying interrupted reads: the bytes read,
// 0 at the end of the file, -1 on an error. Safe from several threads on one
// handle.
long long readFileAt(FileHandle file, void* buffer, std::size_t size, std::int64_t offset);

void closeFile(FileHandle file);

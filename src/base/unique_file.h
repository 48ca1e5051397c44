// The owner of a C stream, for every platform.
#pragma once

#include <cstdio>
#include <memory>

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
// A C stream closed when its owner goes.
using UniqueFile = std::unique_ptr<std::FILE, FileClose>;

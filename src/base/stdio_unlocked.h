// The C runtime's getc without the per-call stream lock (the manifest reader is the
// stream's only user); one implementation per platform.
#pragma once

#include <cstdio>

int getcUnlocked(std::FILE* stream);

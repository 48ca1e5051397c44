// What the download worker asks of the file system about a part and its validator, one
// implementation per platform.
#pragma once

#include <string>

// The length of the regular file of one name at path; -1 when there is none
// (nothing, a folder, a link, a file with another name), 0 when its length
// cannot be read. With present, whether anything at all stands at path.
long long partFileLength(const std::string& path, bool* present = nullptr);

// Deletes the file at path; a folder of that name stays (a later open fails
// on it and says why), a link to one goes. Nothing for an empty path.
void removeIfFile(const std::string& path);

// A fresh folder under the system temp dir that a test works in, and small file helpers for tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// Creates "<temp dir: TMPDIR or /tmp on Linux>/ravelkin-test-XXXXXX" and makes it the working
// directory; the destructor returns to the previous working directory and
// removes the folder with everything in it. One per test case.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::string previous_;
};

// Writes bytes to path (relative to the working directory), creating its folders.
void writeFile(const std::string& path, const std::string& bytes);
// The bytes of path; nullopt when it is not a readable regular file.
std::optional<std::string> readFile(const std::string& path);
// Every regular file under folder, as sorted paths relative to it ("a/b.dat").
std::vector<std::string> listFiles(const std::string& folder = ".");
// Every regular file under folder: relative name -> bytes.
std::map<std::string, std::string> readTree(const std::string& folder);

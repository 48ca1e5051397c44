// A fresh folder under the system temp dir that a test works in, and small file helpers for tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// A fresh "<temp dir: TMPDIR or /tmp on Linux>/ravelkin-test-XXXXXX", removed with everything in
// it (folders a test made unreadable included) when the owner goes. ENTER makes
// it the working directory until then; STAY_OUT leaves the working directory
// alone (a second folder beside the entered one, a benchmark's files).
class TempFolder {
  public:
    enum Entry { ENTER, STAY_OUT };
    explicit TempFolder(Entry entry = ENTER);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    // The full path of name inside the folder.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes bytes to name inside the folder (as writeFile) and returns its full path.
    std::string write(const std::string& name, const std::string& bytes) const;

  private:
    std::string path_;
    std::string previous_;  // empty when the folder was not entered
};

// Writes bytes to path (relative to the working directory), creating its folders.
void writeFile(const std::string& path, const std::string& bytes);
// The bytes of path; nullopt when it is not a readable regular file.
std::optional<std::string> readFile(const std::string& path);
// Every regular file under folder, as sorted paths relative to it ("a/b.dat").
std::vector<std::string> listFiles(const std::string& folder = ".");
// Every regular file under folder: relative name -> bytes.
std::map<std::string, std::string> readTree(const std::string& folder);

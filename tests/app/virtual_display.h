// An Xvfb server for the GUI tests: started on a free display number, stopped with the object.
#pragma once

#include <sys/types.h>

#include <string>

class VirtualDisplay {
  public:
    // Starts "Xvfb -displayfd ... -screen 0 1024x768x24"; Xvfb picks a free
    // display number itself, so tests may run in parallel. Check started().
    VirtualDisplay();
    // Stops the server and waits for it.
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool started() const { return !name_.empty(); }
    const std::string& name() const { return name_; }  // ":N"

    // Whether an Xvfb binary is on PATH (tests skip without it).
    static bool available();

  private:
    pid_t pid_ = -1;
    std::string name_;
};

#include "download/transfer_state.h"

// Deliberately leaked: see the header.
std::string& currentFile = *new std::string;
std::string& currentUrl = *new std::string;
std::atomic<bool> downloadDone{false};

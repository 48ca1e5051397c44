#include "download/transfer_state.h"

// Deliberately leaked: see the header.
std::string& currentFile = *new std::string;
std::string& currentUrl = *new std::string;
std::string& currentDownloadPath = *new std::string;
std::string& currentValidatorPath = *new std::string;
std::atomic<long long> currentResumeOffset{0};
TransferOutcome& currentTransferOutcome = *new TransferOutcome;
long long currentBodyLimitBytes = -1;
std::atomic<bool> downloadDone{false};

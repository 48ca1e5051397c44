// Whether the update server stalled a transfer of this run: after one stall the run asks it nothing
// more, so that a server that stopped answering costs the player one wait, not one per file.
#pragma once

#include <string>

// What a transfer that is not asked for fails with.
inline constexpr const char* SERVER_STALLED_FAILURE =
    "not asked: the update server stopped answering";

// The run's start: the server is asked again.
void clearServerStall();
// A transfer ended by the stall rule (fewer than 1 KiB/s on average over
// buildSettings().stallSeconds, the response's headers included); any thread.
void markServerStalled();
// Whether a transfer of this run has stalled.
bool serverStalled();
// True for the first caller after a stall, false after: the stall is logged once.
bool takeServerStallNotice();
// "The update server stopped answering (slower than 1 KiB/s for N s): the rest
// of this update is left for the next start"
std::string serverStallMessage();

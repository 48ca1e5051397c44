// Starting the game once the updater window has ended.
#pragma once

#include <string>

// Starts "./" + executable from the working directory (never looked up in
// PATH) in a session of its own, and does not wait for it. The game keeps the
// updater's standard input, output, error and environment; every other
// descriptor is closed in it, and its signals start at their defaults.
// Returns false when it could not be started (the updater says nothing then).
bool startGame(const std::string& executable);

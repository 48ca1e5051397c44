// The system's own words for a Windows error code, for logs and boxes (Windows builds only).
#pragma once

#include <string>

// FormatMessage's text for code, from module's message table when module is
// given (WinHTTP keeps its own), else the system's; without its trailing
// line end and full stop. Empty when there is no text for code.
std::string systemMessage(unsigned long code, void* module = nullptr);

// systemMessage, or "error CODE" when there is none.
std::string systemWords(unsigned long code);

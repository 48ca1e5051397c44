// Percent-encoding of a manifest name for the path of its URL.
#pragma once

#include <string>
#include <string_view>

// The name with every byte other than the RFC 3986 unreserved characters
// (A-Z a-z 0-9 - . _ ~) and "/" written as "%XX" (upper-case hex), so that a
// space, "#", "?" or "%" in a name reaches the server as part of the path.
std::string percentEncodeName(std::string_view name);

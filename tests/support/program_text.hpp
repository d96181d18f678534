// Texts of the programs that tests of several areas expect to the byte.
#pragma once

#include <string>

// The server's reply to DATA when the data follows.
extern const std::string data_follows;

// The usage message the client writes on standard error when invoked as
// invoked (its argv[0]).
std::string usage_text(const std::string& invoked);

// The TCP port of a named service in the services database.
#pragma once

#include <cstdint>

namespace sys {

// The port of name over tcp, host byte order; false when the database
// has no such service.
bool lookup_service_port(const char* name, std::uint16_t& port);

// The port of name, or fallback when the database lacks it.
std::uint16_t service_port(const char* name, std::uint16_t fallback);

}  // namespace sys

// The first reply line of a service handler: the server sends exactly one
// of them, and the client tells by it what follows.  Fixed texts, never
// taken from a translated catalog, since the client compares what arrives
// with them; the refusal is the built-in text of the message the server
// logs beside it.
#pragma once

#include "messages_table.hpp"

namespace reply_line {

inline constexpr char data_follows[] =
    "Data follows.  After completion, connection will be terminated.\n";
inline constexpr char no_data[] =
    "No data follows.  After error messages, connection will be terminated.\n";
inline constexpr const char* refusal = MSG_NOT_REQUESTED.text;

}  // namespace reply_line

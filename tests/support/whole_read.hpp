// Reading a descriptor to its end: a pipe, a file or a connection.
#pragma once

#include <string>

namespace testhost {

// All that fd gives until its end, an error or (on a socket) the timeout.
std::string read_all(int fd);

}  // namespace testhost

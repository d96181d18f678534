// Writing a whole buffer to a descriptor.
#pragma once

#include <cstddef>

namespace sys {

// Writes all size bytes, taking up short writes and retrying after EINTR;
// false with errno set when a write fails.
bool write_whole(int fd, const void* data, std::size_t size);

}  // namespace sys

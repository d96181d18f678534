// Writing a whole buffer to a descriptor.
#pragma once

#include <cstddef>

namespace sys {

// Asked after a write that a signal interrupted: true to write on, false to
// give up.
using interrupt_check = bool (*)();

// Writes all size bytes, taking up short writes and retrying after EINTR;
// false with errno set when a write fails.
bool write_whole(int fd, const void* data, std::size_t size);

// The same, but after EINTR only when resume says so; when it does not,
// false with errno EINTR.  A signal can so end a write that would block for
// good (a pipe nobody reads, a stopped terminal).
bool write_whole(int fd, const void* data, std::size_t size, interrupt_check resume);

}  // namespace sys

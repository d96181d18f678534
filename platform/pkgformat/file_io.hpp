// Whole reads on descriptors, retried across signals; whole writes are
// sys::write_whole.
#pragma once

#include <cstddef>
#include <string>

// Reads until size bytes or end of input; got says how many arrived.
// False with errno set on a read error.
bool read_full(int fd, void* data, std::size_t size, std::size_t& got);

// Reads the regular file name below dir_fd (never through a symbolic
// link) when it holds at most limit bytes.  False with a reason in error.
bool read_small_file(int dir_fd, const char* name, std::size_t limit, std::string& text,
                     std::string& error);

// The text of errno, for messages.
std::string errno_text();

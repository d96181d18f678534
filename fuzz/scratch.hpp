// A private scratch directory for the harnesses that work on files.
#pragma once

#include <cstddef>
#include <string>

// The directory: beside the harness program in the build tree, one per
// process, on a tmpfs of this process's own mount namespace when it may
// make one.  Made on first use, removed at exit.
const std::string& scratch_dir();

// Removes everything in the scratch directory and goes back to the working
// directory the harness started in (where libFuzzer writes its findings).
void empty_scratch();

// Creates path, which must not exist yet, with the bytes given; false on
// failure.
bool write_file(const std::string& path, const void* data, std::size_t size);

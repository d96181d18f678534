// The unpacking that the unpacker harnesses share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "signature_check.hpp"

// Unpacks the datastream data in the scratch directory: every package from
// a file with the policy from_file, then only the last package the header
// names from a pipe with from_pipe, so that the others are passed over
// without seeking.  Aborts when anything lands outside the destination or
// a symbolic link there resolves outside it.
void unpack_twice(const std::uint8_t* data, std::size_t size, const signature_policy& from_file,
                  const signature_policy& from_pipe);

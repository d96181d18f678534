// Adding up the values of bytes, as the System V sum of a file needs.
#pragma once

#include <cstddef>
#include <cstdint>

// The sum of the size bytes at data, each taken as 0 to 255.
std::uint64_t byte_total(const void* data, std::size_t size);

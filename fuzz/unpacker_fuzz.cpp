// Attacks pkgtrans's unpacking of a datastream, which a user does with a
// package fetched from a server: the header, each package's cpio archive
// read through libarchive within its blocks, the checks that keep every
// entry inside its package directory, and the move into place.  The input
// is the datastream; it is unpacked from a file in the scratch directory,
// every package, and once more from a pipe, only the last package named, so
// that the others are passed over without seeking.  Beyond crashes it
// checks that nothing lands outside the destination and that no symbolic
// link there resolves outside it.

#include <cstddef>
#include <cstdint>

#include "unpack_twice.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    unpack_twice(data, size, signature_policy{}, signature_policy{});
    return 0;
}

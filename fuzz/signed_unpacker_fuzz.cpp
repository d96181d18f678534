// Attacks pkgtrans's unpacking where a trusted key is configured, as it
// runs on a client that checks what it fetches: beside everything the
// unpacker harness reaches, the signature file read from the archive
// (signify's format, its embedded SHA-256 list), the hash of each file as
// it passes to disk and the comparison with the signed list, and the pin
// of a minimum version.  The input is a datastream; the seeds are packages
// signed by the key below with pkgsign, made with pkgmake -S.  From a file
// every package must be signed and "hi" must be at least 1.2; from a pipe
// unsigned packages pass, and "hi" must be at least 1.3, so that a package
// whose signature holds is still refused by its pin.  The same checks of
// the outcome as the unpacker harness.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "unpack_twice.hpp"

namespace {

// The public key of the seeds' signing key; its secret key is not kept.
constexpr char trusted_key[] =
    "untrusted comment: pkgsign public key\n"
    "RWQeaRl7Sr8ldiaQ/UR9j6gdD8mJOKUEI0Iv/6G9ZcWiVWZIB/Yx4kFf\n";

signature_policy make_policy(bool allow_unsigned, const char* pins)
{
    signature_policy policy;
    policy.allow_unsigned = allow_unsigned;
    public_key key;
    std::string error;
    if (!crypto_start() || !parse_public_key(trusted_key, key, error) ||
        !parse_version_pins(pins, "pins", policy.pins, error)) {
        std::fprintf(stderr, "signed_unpacker: cannot set up: %s\n", error.c_str());
        std::abort();
    }
    policy.keys.push_back(key);
    return policy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const signature_policy signed_only = make_policy(false, "hi 1.2\n");
    static const signature_policy unsigned_too = make_policy(true, "hi 1.3\n");
    unpack_twice(data, size, signed_only, unsigned_too);
    return 0;
}

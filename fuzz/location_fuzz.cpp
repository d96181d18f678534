// Attacks parse_location, which splits the host:path texts that a client
// sends as the source and target options and that a user gives with -s.
// The input, up to its first NUL byte, is the location text.  Beyond
// crashes it checks what callers rely on: a split gives a host without a
// colon (or, in brackets, an IPv6 literal without a bracket) and a path
// that is one non-empty token; a refusal touches neither output and
// happens only when there is no colon at all or the brackets are unusable.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "messages.hpp"
#include "sources.hpp"

namespace {

[[noreturn]] void broken(const char* what, const std::string& spec)
{
    std::fprintf(stderr, "parse_location(\"%s\"): %s\n", spec.c_str(), what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string spec(reinterpret_cast<const char*>(data), size);
    spec.resize(std::strlen(spec.c_str()));
    const std::string untouched = "\x01untouched";
    std::string host = untouched;
    std::string path = untouched;
    int result = parse_location(spec.c_str(), host, path);
    bool has_colon = spec.find(':') != std::string::npos;
    bool bracketed = !spec.empty() && spec[0] == '[';
    if (result == RC_BADSOURCE) {
        if (has_colon && !bracketed)
            broken("refused although it has a colon", spec);
        if (host != untouched || path != untouched)
            broken("a refusal changed an output", spec);
        return 0;
    }
    if (result != RC_OK)
        broken("neither 0 nor 111", spec);
    if (!has_colon)
        broken("split without a colon", spec);
    if (!bracketed && host.find(':') != std::string::npos)
        broken("the host holds a colon", spec);
    if (bracketed && (host.empty() || host.find(']') != std::string::npos))
        broken("a bracketed host is empty or holds a bracket", spec);
    if (path.empty() || path.find(':') != std::string::npos)
        broken("the path is empty or holds a colon", spec);
    return 0;
}

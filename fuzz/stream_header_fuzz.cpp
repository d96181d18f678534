// Attacks the datastream header, the first thing that pkginfo and pkgtrans
// read from a datastream, which may have come over the network: the magic
// line, the package lines and their counts, the end line and the NUL
// padding.  The input goes to the pure line parser, whose result must come
// back unchanged through format_header, and, as a whole datastream, to
// stream_input's header reader, once from a file and once from a pipe
// (which it cannot seek or size).

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "scratch.hpp"
#include "stream_header.hpp"
#include "stream_input.hpp"

namespace {

constexpr int pipe_capacity = 1024 * 1024;

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "stream header: %s\n", what);
    std::abort();
}

bool same_packages(const std::vector<stream_package>& a, const std::vector<stream_package>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t index = 0; index < a.size(); ++index)
        if (a[index].name != b[index].name || a[index].parts != b[index].parts ||
            a[index].blocks != b[index].blocks)
            return false;
    return true;
}

// What format_header writes must parse back to what it was given.
void round_trip(const std::vector<stream_package>& packages)
{
    std::string header = format_header(packages);
    std::string_view text = header;
    std::string opening = std::string(stream_magic) + "\n";
    std::string closing = std::string(stream_header_end) + "\n";
    std::size_t end = text.find(closing);
    if (text.substr(0, opening.size()) != opening || end == std::string_view::npos ||
        header.size() % block_size != 0)
        broken("format_header wrote no magic line, end line or padding");
    std::vector<stream_package> again;
    std::string error;
    if (!parse_header_lines(text.substr(opening.size(), end - opening.size()), again, error) ||
        !same_packages(packages, again))
        broken("a formatted header does not parse back");
}

void read_header_from(int fd)
{
    stream_input input(fd);
    std::string error;
    if (input.read_header(error) && input.packages().empty())
        broken("a header was accepted with no package");
}

void read_from_file(const std::uint8_t* data, std::size_t size)
{
    std::string path = scratch_dir() + "/stream";
    if (!write_file(path, data, size))
        broken("cannot write the stream");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        broken("cannot open the stream");
    read_header_from(fd);
    close(fd);
    empty_scratch();
}

void read_from_pipe(const std::uint8_t* data, std::size_t size)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == -1)
        broken("pipe");
    if (fcntl(ends[1], F_SETPIPE_SZ, pipe_capacity) != -1 &&
        size <= static_cast<std::size_t>(pipe_capacity) &&
        write(ends[1], data, size) == static_cast<ssize_t>(size)) {
        close(ends[1]);
        read_header_from(ends[0]);
    } else {
        close(ends[1]);
    }
    close(ends[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<stream_package> packages;
    std::string error;
    std::string_view lines(reinterpret_cast<const char*>(data), size);
    if (parse_header_lines(lines, packages, error))
        round_trip(packages);
    read_from_file(data, size);
    read_from_pipe(data, size);
    return 0;
}

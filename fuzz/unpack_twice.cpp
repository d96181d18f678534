// The unpacking that the unpacker harnesses share: a datastream unpacked
// from a file and from a pipe, with the outcome checked each time.
#include "unpack_twice.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scratch.hpp"
#include "stream_input.hpp"
#include "stream_unpacker.hpp"

namespace {

// The whole stream is written before anything reads the pipe, so it must fit in this capacity; a
// larger input skips the unpacking from the pipe.
constexpr int pipe_capacity = 1024 * 1024;

// Global because nftw passes its callback no argument of the caller's; unpack_twice sets it before
// the first walk.
std::string destination;

[[noreturn]] void broken(const char* what, const char* path)
{
    std::fprintf(stderr, "unpacker: %s: %s\n", what, path);
    std::abort();
}

// Returning 0 keeps the walk going. FTW_PHYS in check_outcome makes links arrive here as
// themselves, not as their targets.
int check_entry(const char* path, const struct stat* status, int, struct FTW*)
{
    if (!S_ISLNK(status->st_mode))
        return 0;
    char resolved[PATH_MAX];
    // A dangling link or a loop resolves to nothing, so it is passed over.
    if (realpath(path, resolved) == nullptr)
        return 0;
    // The slash keeps siblings from matching: with /s/dest as destination, /s/dest/a passes and
    // /s/dest2 does not. A link to /s/dest itself counts as outside too.
    std::string inside = destination + "/";
    if (std::strncmp(resolved, inside.c_str(), inside.size()) != 0)
        broken("a link resolves outside the destination", path);
    return 0;
}

// The scratch directory holds the stream and the destination, nothing else.
void check_outcome(const std::string& root)
{
    nftw(destination.c_str(), check_entry, 16, FTW_PHYS);
    DIR* dir = opendir(root.c_str());
    if (dir == nullptr)
        broken("cannot list", root.c_str());
    while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "stream" && name != "dest")
            broken("written outside the destination", entry->d_name);
    }
    closedir(dir);
}

std::string resolved(const std::string& path)
{
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr)
        broken("cannot resolve", path.c_str());
    return real;
}

// The last package the header names, or none when it does not parse.
std::vector<std::string> last_package(const std::string& stream)
{
    int fd = open(stream.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return {};
    stream_input input(fd);
    std::string error;
    std::vector<std::string> names;
    // back() relies on read_header refusing a header with no package, a rule that
    // stream_header_fuzz checks.
    if (input.read_header(error))
        names.push_back(input.packages().back().name);
    close(fd);
    return names;
}

void unpack_from_pipe(const std::uint8_t* data, std::size_t size,
                      const std::vector<std::string>& operands, const signature_policy& policy)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == -1)
        broken("pipe", "");
    // The size is tested before the write, since a blocking write of more than the pipe holds
    // would wait for ever with no reader.
    bool filled = fcntl(ends[1], F_SETPIPE_SZ, pipe_capacity) != -1 &&
                  size <= static_cast<std::size_t>(pipe_capacity) &&
                  write(ends[1], data, size) == static_cast<ssize_t>(size);
    // With the write end closed, the reader meets end of file after the data instead of waiting
    // for more.
    close(ends[1]);
    // The pipe takes the place of standard input during the unpacking, so the old descriptor is
    // kept and put back afterwards.
    int own_input = dup(STDIN_FILENO);
    if (filled && own_input != -1 && dup2(ends[0], STDIN_FILENO) != -1) {
        unpack_datastream("-", destination, operands, false, policy);
        dup2(own_input, STDIN_FILENO);
    }
    if (own_input != -1)
        close(own_input);
    close(ends[0]);
}

}  // namespace

void unpack_twice(const std::uint8_t* data, std::size_t size, const signature_policy& from_file,
                  const signature_policy& from_pipe)
{
    // Resolved once, so that links are judged against the same spelling.
    static const std::string root = resolved(scratch_dir());
    std::string stream = root + "/stream";
    destination = root + "/dest";
    if (!write_file(stream, data, size) || mkdir(destination.c_str(), 0755) == -1)
        broken("cannot prepare", root.c_str());
    unpack_datastream(stream, destination, {}, false, from_file);
    check_outcome(root);
    // Must come before empty_scratch, which clears the stream away. When the header does not
    // parse, the list is empty, as in the first unpacking.
    std::vector<std::string> operands = last_package(stream);
    empty_scratch();

    if (!write_file(stream, data, size) || mkdir(destination.c_str(), 0755) == -1)
        broken("cannot prepare", root.c_str());
    unpack_from_pipe(data, size, operands, from_pipe);
    check_outcome(root);
    empty_scratch();
}

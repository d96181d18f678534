// pkgtrans: translates packages between file-system form and the package
// datastream.  With -s it writes packages from a directory as one
// datastream; without, it unpacks a datastream into a directory.
#include "diag.hpp"
#include "stream_unpacker.hpp"
#include "stream_writer.hpp"

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr int exit_usage = 2;
constexpr char usage_text[] =
    "usage: pkgtrans -s srcdir dest [pkg ...] | pkgtrans stream destdir [pkg ...]";

int usage(const std::string& problem)
{
    diag(problem + "; " + usage_text);
    return exit_usage;
}

}  // namespace

int main(int argc, char** argv)
{
    diag_set_program("pkgtrans");
    // A reader that goes away is reported as a write error, not a signal.
    signal(SIGPIPE, SIG_IGN);
    opterr = 0;
    bool to_stream = false;
    int option;
    while ((option = getopt(argc, argv, "+s")) != -1) {
        if (option != 's')
            return usage(std::string("unknown option -") +
                         printable(std::string(1, static_cast<char>(optopt))));
        to_stream = true;
    }
    if (argc - optind < 2)
        return usage("a source and a destination are needed");
    std::string source = argv[optind];
    std::string dest = argv[optind + 1];
    std::vector<std::string> packages(argv + optind + 2, argv + argc);
    if (source.empty() || dest.empty())
        return usage("empty source or destination");
    if (to_stream)
        return write_datastream(source, dest, packages);
    return unpack_datastream(source, dest, packages);
}

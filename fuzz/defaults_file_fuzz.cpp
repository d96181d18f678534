// Attacks opt_read_file, the reader of the host-wide defaults file: lines
// read in pieces of 255 characters, comments, the words scanned as
// "%s %s" and handed to opt_set with its checks and rejection texts.  The
// file is the administrator's, but both programs read it at every start,
// before anything else, so its reader must hold against any bytes.  The
// input is the file, written to the scratch directory and read from there
// through open_admin_file's checks, which a regular file of mode 0644 and
// of this process's user passes; rejections go to /dev/null.  Beyond
// crashes it checks that the checked options keep accepted values and that
// no value holds a blank; before the first input, that a file of the
// harness's making is read at all, so that a change to those checks cannot
// leave every input refused unseen.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "options.hpp"

// The option table's unit is compiled here, so that its values, kept until
// the process ends, can be dropped between inputs.
#include "options.cpp"
#include "peer.hpp"
#include "scratch.hpp"

namespace {

[[noreturn]] void broken(const char* what, const char* value)
{
    std::fprintf(stderr, "defaults file: %s: \"%s\"\n", what, value);
    std::abort();
}

void check_table()
{
    const char* interactive = opt_get(OPT_INTERACTIVE);
    if (!one_of(interactive, {"YES", "NO"}))
        broken("interactive holds a refused value", interactive);
    const char* verbose = opt_get(OPT_VERBOSE);
    if (!one_of(verbose, {"0", "1", "2"}))
        broken("verbose holds a refused value", verbose);
    for (int index : {OPT_TARGET, OPT_SOURCE, OPT_REQUESTOR, OPT_MAIL}) {
        const char* value = opt_get(index);
        if (std::strpbrk(value, " \t\n") != nullptr)
            broken("a value holds a blank", value);
    }
}

void read_input(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    if (!write_file(path, data, size))
        std::abort();
    connect_peer(nullptr, 0);
    opt_init("alpha");
    opt_read_file(path.c_str());
}

void check_file_is_read(const std::string& path)
{
    static const char settings[] = "interactive NO\n";
    read_input(path, reinterpret_cast<const std::uint8_t*>(settings), sizeof settings - 1);
    if (std::strcmp(opt_get(OPT_INTERACTIVE), "NO") != 0)
        broken("the harness's file is not read, interactive is", opt_get(OPT_INTERACTIVE));
    disconnect_peer();
    empty_scratch();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = scratch_dir() + "/pkgdefaults";
    static bool checked = false;
    if (!checked) {
        check_file_is_read(path);
        checked = true;
    }
    read_input(path, data, size);
    check_table();
    disconnect_peer();
    empty_scratch();
    return 0;
}

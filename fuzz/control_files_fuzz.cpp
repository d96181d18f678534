// Attacks the readers of a package's control files, pkginfo (KEY=VALUE
// lines), setinfo (one member per line) and pkgmap (the manifest):
// pkginfo and pkgtrans read them from spool directories and from
// datastreams that came over the network; and the pins file of minimum
// versions with the order of versions.  The input is fed to the four
// parsers, to the field and category helpers, and through the spool
// readers as the pkginfo and setinfo files of a package in the scratch
// directory.  Beyond crashes it checks that a parsed pkginfo has every
// required field, that no member is empty or holds a blank, and that a
// parsed pkgmap names each path of the package once and lists no file
// that stands unlisted, nor an information file below reloc/, and that
// the order of the versions pinned is a strict order.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkginfo_file.hpp"
#include "pkgmap_file.hpp"
#include "scratch.hpp"
#include "setinfo_file.hpp"
#include "spool_dir.hpp"
#include "version_order.hpp"
#include "version_pins.hpp"

namespace {

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "control files: %s\n", what);
    std::abort();
}

void parse_texts(std::string_view text)
{
    pkginfo_fields info;
    std::string error;
    if (parse_pkginfo(text, info, error)) {
        for (std::string_view key : required_fields)
            if (field_value(info, key).empty())
                broken("a parsed pkginfo lacks a required field");
        first_category(info);
        in_categories(info, split_list(text.substr(0, text.find('\n'))));
    }
    for (const std::string& member : parse_setinfo(text))
        if (member.empty() || member.find_first_of(" \t\n") != std::string::npos)
            broken("a set member is empty or holds a blank");
}

void parse_manifest(std::string_view text)
{
    std::vector<pkgmap_entry> entries;
    std::string error;
    if (!parse_pkgmap(text, entries, error))
        return;
    std::set<std::string> paths;
    for (const pkgmap_entry& entry : entries) {
        std::string path = package_path(entry);
        if (!paths.insert(path).second)
            broken("a parsed pkgmap names a path twice");
        if (stands_unlisted(path) || path == "reloc")
            broken("a parsed pkgmap lists a file that stands unlisted");
        if (entry.type == 'i' && path.compare(0, 6, "reloc/") == 0)
            broken("a parsed pkgmap lists an information file below reloc/");
    }
}

// Each pinned version against the one before and after it: antisymmetric,
// and equal to itself.
void parse_pins(std::string_view text)
{
    version_pins pins;
    std::string error;
    if (!parse_version_pins(text, "pins", pins, error))
        return;
    const std::string* previous = nullptr;
    for (const auto& [package, pin] : pins.by_package) {
        if (compare_versions(pin.minimum, pin.minimum) != 0)
            broken("a version differs from itself");
        if (previous != nullptr && (compare_versions(*previous, pin.minimum) > 0) !=
                                       (compare_versions(pin.minimum, *previous) < 0))
            broken("the order of two versions is not antisymmetric");
        previous = &pin.minimum;
    }
}

void read_from_spool(const std::uint8_t* data, std::size_t size)
{
    const std::string& spool = scratch_dir();
    if (mkdir((spool + "/pkgA").c_str(), 0755) == -1 ||
        !write_file(spool + "/pkgA/pkginfo", data, size) ||
        !write_file(spool + "/pkgA/setinfo", data, size))
        broken("cannot make the package");
    int spool_fd = open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (spool_fd == -1)
        broken("cannot open the spool");
    pkginfo_fields info;
    std::string error;
    read_package_info(spool_fd, "pkgA", info, error);
    bool is_set = false;
    std::vector<std::string> members;
    read_set_members(spool_fd, "pkgA", is_set, members, error);
    close(spool_fd);
    empty_scratch();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    parse_texts(std::string_view(reinterpret_cast<const char*>(data), size));
    parse_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
    parse_pins(std::string_view(reinterpret_cast<const char*>(data), size));
    read_from_spool(data, size);
    return 0;
}

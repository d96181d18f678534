/*
 * Builds the list of packages for a datastream in two passes over one vector of plans. Choosing
 * appends a plan that holds only a name, and a set's members follow it; walking then fills in each
 * plan's directory identity, its sorted entries and its block count. Both passes go on after most
 * failures, so that one run reports as many problems as it can, and return false at the end. The
 * size is computed from names and entry sizes alone, by the rules of the cpio newc layout.
 */
#include "package_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "diag.hpp"
#include "file_io.hpp"
#include "names.hpp"
#include "package_signature.hpp"
#include "spool_dir.hpp"
#include "stream_header.hpp"
#include "sys/unique_fd.hpp"

namespace {

// Six characters of magic and thirteen fields of eight hex digits: 6 + 13 * 8 = 110.
constexpr std::uint64_t newc_header = 110;
constexpr char newc_trailer[] = "TRAILER!!!";

// The newc format pads the header with its name, and the data, to four bytes each: 114 becomes
// 116, and 116 and 0 stay.
std::uint64_t align4(std::uint64_t size)
{
    return (size + 3) / 4 * 4;
}

struct chooser {
    int spool_fd = -1;
    const std::string& spool;
    std::vector<package_plan>& plans;
    bool ok = true;

    bool chosen(const std::string& name) const
    {
        return std::any_of(plans.begin(), plans.end(),
                           [&](const package_plan& plan) { return plan.name == name; });
    }

    void refuse(const std::string& text)
    {
        diag(text);
        ok = false;
    }

    // Adds name, and after it the members of a set; via names the set
    // that named it, for messages.
    void add(const std::string& name, const std::string& via)
    {
        // The plan is pushed before its members are read, so sets that name each other, or
        // themselves, end their recursion here.
        if (chosen(name))
            return;
        std::string what = via.empty() ? "" : " (a member of set " + via + ")";
        if (!valid_package_name(name))
            return refuse("no package " + printable(name) + what + " in " + printable(spool));
        package_lookup lookup = find_package(spool_fd, name);
        if (lookup == package_lookup::missing)
            return refuse("no package " + name + what + " in " + printable(spool));
        if (lookup == package_lookup::not_package)
            return refuse(name + what + " in " + printable(spool) +
                          " is not a package in file-system form");
        plans.push_back(package_plan{name, 0, 0, {}, 0});
        bool is_set = false;
        std::vector<std::string> members;
        std::string error;
        if (!read_set_members(spool_fd, name, is_set, members, error))
            return refuse("package " + name + ": " + error);
        for (const std::string& member : members)
            add(member, name);
    }
};

// pkginfo, pkgmap, the signature file and setinfo lead the archive, so
// that a reader finds them without going through the payload, and the
// signature over pkginfo and pkgmap is checked before any payload.
int control_rank(const tree_entry& entry)
{
    static const char* const control_files[] = {"pkginfo", "pkgmap", signature_file_name,
                                                "setinfo"};
    for (int rank = 0; rank < 4; ++rank) {
        if (entry.path == control_files[rank])
            return rank;
    }
    return 4;
}

bool walk_one(int spool_fd, package_plan& plan)
{
    sys::unique_fd fd(openat(spool_fd, plan.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!fd.valid() || fstat(fd.get(), &status) == -1) {
        diag("package " + plan.name + ": " + errno_text());
        return false;
    }
    // Taken from the open descriptor, so the identity belongs to the very directory that is
    // scanned below.
    plan.device = status.st_dev;
    plan.inode = status.st_ino;
    std::string error;
    if (!scan_tree(fd.get(), plan.entries, error)) {
        diag("package " + plan.name + ": " + error);
        return false;
    }
    // The package directory stays first, outside the sort. Being stable, the sort leaves
    // everything of rank 4 in the order of the scan.
    std::stable_sort(plan.entries.begin() + 1, plan.entries.end(),
                     [](const tree_entry& a, const tree_entry& b) {
                         return control_rank(a) < control_rank(b);
                     });
    plan.blocks = (archive_bytes(plan.name, plan.entries) + block_size - 1) / block_size;
    return true;
}

}  // namespace

bool choose_packages(int spool_fd, const std::string& spool,
                     const std::vector<std::string>& operands, std::vector<package_plan>& plans)
{
    chooser choice{spool_fd, spool, plans};
    package_selection wanted = select_packages(operands);
    if (wanted.all) {
        std::vector<std::string> names;
        std::string error;
        if (!list_packages(spool_fd, names, error)) {
            diag(printable(spool) + ": " + error);
            return false;
        }
        if (names.empty())
            choice.refuse("no packages in " + printable(spool));
        for (const std::string& name : names)
            choice.add(name, "");
    }
    for (const std::string& name : wanted.names)
        choice.add(name, "");
    return choice.ok;
}

bool walk_packages(int spool_fd, std::vector<package_plan>& plans)
{
    bool ok = true;
    // walk_one stands before the && so that it runs even when an earlier package has failed.
    for (package_plan& plan : plans)
        ok = walk_one(spool_fd, plan) && ok;
    return ok;
}

std::string archive_path(const std::string& name, const tree_entry& entry)
{
    return entry.path.empty() ? name : name + "/" + entry.path;
}

std::uint64_t archive_bytes(const std::string& name, const std::vector<tree_entry>& entries)
{
    std::uint64_t total = 0;
    for (const tree_entry& entry : entries) {
        // For a package abc that holds only a 5-byte pkginfo: the directory takes 110 + 3 + 1 =
        // 114, padded to 116; the file takes 122, padded to 124, and 8 for its data; the trailer
        // takes 121, padded to 124. That makes 372 bytes, one block.
        std::uint64_t data = S_ISDIR(entry.mode) ? 0 : entry.size;
        total += align4(newc_header + archive_path(name, entry).size() + 1) + align4(data);
    }
    return total + align4(newc_header + sizeof newc_trailer);
}

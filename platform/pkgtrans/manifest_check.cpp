/*
 * Checks that the entries of a package's archive agree with the pkgmap that arrives among them.
 * For each entry the caller runs begin_entry and then add_data for its contents; these gather the
 * pkgmap text and a record of each entry that needs a line in it. Nothing is compared until
 * verify, which belongs after the last entry, so pkgmap may stand anywhere in the archive. verify
 * pairs records with pkgmap lines by path, and mismatch compares each pair. The file's contents
 * are not kept, only their size and byte total.
 */
#include "manifest_check.hpp"

#include <archive_entry.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "diag.hpp"
#include "pkgmap_file.hpp"
#include "unpack_modes.hpp"

namespace {

const char* type_text(mode_t type)
{
    return type == S_IFDIR ? "a directory" : type == S_IFREG ? "a regular file" : "a symbolic link";
}

// An information file, type i, arrives as a regular file just like type f. Types other than d, f
// and i are compared as symbolic links.
mode_t listed_type(char type)
{
    return type == 'd' ? S_IFDIR : type == 'f' || type == 'i' ? S_IFREG : S_IFLNK;
}

std::string octal(mode_t mode)
{
    // The mask leaves at most four octal digits, so the text and its terminator fit: 0644 gives
    // 0644, and a set-user-ID 04755 gives 4755.
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string differs(const std::string& archive_path, const std::string& what,
                    const std::string& arrived, const std::string& listed)
{
    return "entry \"" + printable(archive_path) + "\" has " + what + " " + arrived +
           ", pkgmap lists " + listed;
}

}  // namespace

// The slash in the prefix keeps package foo from claiming entries under foobar/.
manifest_check::manifest_check(const std::string& package, bool keep_privileges)
    : package_(package), prefix_(package + "/"), keep_privileges_(keep_privileges)
{
}

bool manifest_check::begin_entry(archive_entry* entry, std::string& error)
{
    std::string path = archive_entry_pathname(entry);
    mode_t type = archive_entry_filetype(entry);
    // Reset first, so that data following an entry that returns early is not credited to the entry
    // before it.
    current_ = data_use::none;
    if (path.compare(0, prefix_.size(), prefix_) != 0)
        return true;  // the package directory itself
    std::string inner = path.substr(prefix_.size());
    if (inner == "pkgmap") {
        // The size is checked up front because add_data collects the whole pkgmap in memory.
        if (type != AE_IFREG || archive_entry_size(entry) > la_int64_t{max_pkgmap_size}) {
            error = "entry \"" + printable(path) + "\" is not a regular file of at most " +
                    std::to_string(max_pkgmap_size) + " bytes";
            return false;
        }
        has_pkgmap_ = true;
        current_ = data_use::pkgmap;
        return true;
    }
    // These entries need no pkgmap line, so only their type is checked and no record is made;
    // verify would otherwise report them as unlisted.
    if (stands_unlisted(inner) || inner == "reloc") {
        if (type != (inner == "reloc" ? AE_IFDIR : AE_IFREG)) {
            error = "entry \"" + printable(path) + "\" is not a " +
                    (inner == "reloc" ? "directory" : "regular file");
            return false;
        }
        return true;
    }
    arrived_entry arrived;
    arrived.archive_path = path;
    arrived.path = inner;
    arrived.mode = archive_entry_mode(entry);
    const char* target = archive_entry_symlink(entry);
    arrived.target = target == nullptr ? "" : target;
    // add_data adds to the last record, so the entry must be stored before its data arrives.
    arrived_.push_back(std::move(arrived));
    current_ = type == AE_IFREG ? data_use::payload : data_use::none;
    return true;
}

void manifest_check::add_data(const void* data, std::size_t size, std::int64_t offset,
                              std::uint64_t total)
{
    if (current_ == data_use::pkgmap) {
        pkgmap_text_.append(static_cast<const char*>(data), size);
        return;
    }
    if (current_ != data_use::payload)
        return;
    arrived_entry& arrived = arrived_.back();
    arrived.byte_total += total;
    // The size is the furthest end of any block, so holes in a sparse file count: 100 bytes at
    // offset 4096 make it 4196. The zeros of a hole add nothing to the byte total.
    arrived.size = std::max(arrived.size, static_cast<std::uint64_t>(offset) + size);
}

// Returns the first difference found, or an empty string if there is none. Type comes first, since
// it decides which of the other properties apply.
std::string manifest_check::mismatch(const arrived_entry& arrived, const pkgmap_entry& entry) const
{
    mode_t type = arrived.mode & S_IFMT;
    mode_t listed = listed_type(entry.type);
    const std::string& name = arrived.archive_path;
    if (type != listed)
        return "entry \"" + printable(name) + "\" is " + type_text(type) + ", pkgmap lists " +
               type_text(listed);
    // Links are settled by their target alone; mode, size and sum are not compared.
    if (type == S_IFLNK)
        return arrived.target == entry.target
                   ? ""
                   : differs(name, "target", "\"" + printable(arrived.target) + "\"",
                             "\"" + printable(entry.target) + "\"");
    // Both modes go through the same conversion, so they are compared as they would be unpacked
    // under keep_privileges_, not as written.
    mode_t mode = unpacked_mode(arrived.mode, keep_privileges_);
    mode_t listed_mode = unpacked_mode(listed | entry.mode, keep_privileges_);
    if (mode != listed_mode)
        return differs(name, "mode", octal(mode), octal(listed_mode));
    if (type != S_IFREG)
        return "";
    if (arrived.size != entry.size)
        return differs(name, "size", std::to_string(arrived.size), std::to_string(entry.size));
    unsigned sum = sysv_sum(arrived.byte_total);
    if (sum != entry.sum)
        return differs(name, "sum", std::to_string(sum), std::to_string(entry.sum));
    return "";
}

namespace {

// The directories that hold the information files listed, each of which
// may arrive without a line of its own.
std::set<std::string> information_directories(const std::vector<pkgmap_entry>& listed)
{
    std::set<std::string> directories;
    for (const pkgmap_entry& entry : listed) {
        if (entry.type != 'i')
            continue;
        // Adds each parent directory in turn: a/b/c yields a and a/b. A path without a slash adds
        // nothing.
        for (std::size_t slash = entry.path.find('/'); slash != std::string::npos;
             slash = entry.path.find('/', slash + 1))
            directories.insert(entry.path.substr(0, slash));
    }
    return directories;
}

}  // namespace

bool manifest_check::verify(std::string& error) const
{
    std::vector<pkgmap_entry> listed;
    if (!has_pkgmap_) {
        error = "its archive holds no pkgmap file";
        return false;
    }
    if (!parse_pkgmap(pkgmap_text_, listed, error))
        return false;
    // The map points into listed, which must therefore stay unchanged while the map is in use.
    std::map<std::string, const pkgmap_entry*> unmatched;
    for (const pkgmap_entry& entry : listed)
        unmatched[package_path(entry)] = &entry;
    std::set<std::string> implied = information_directories(listed);
    for (const arrived_entry& arrived : arrived_) {
        auto found = unmatched.find(arrived.path);
        // Only a directory without a line of its own is excused here; one that pkgmap does list is
        // compared like any other entry.
        if (found == unmatched.end() && S_ISDIR(arrived.mode) && implied.contains(arrived.path))
            continue;
        if (found == unmatched.end()) {
            error = "entry \"" + printable(arrived.archive_path) + "\" is not listed in pkgmap";
            return false;
        }
        error = mismatch(arrived, *found->second);
        if (!error.empty())
            return false;
        // Each line can be matched once, so a second entry with the same path is reported as not
        // listed.
        unmatched.erase(found);
    }
    // Walks the list rather than the map, so the missing entry reported is the first in pkgmap's
    // order.
    for (const pkgmap_entry& entry : listed) {
        if (unmatched.contains(package_path(entry))) {
            error = "pkgmap lists entry \"" + printable(prefix_ + package_path(entry)) +
                    "\", which the archive does not hold";
            return false;
        }
    }
    return true;
}

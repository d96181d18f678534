/*
 * Makes a uniquely named directory in a destination and takes it away again, at the latest in the
 * destructor; a non-empty name_ is the mark that there is something to remove.
 */
#include "staging_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include "diag.hpp"
#include "file_io.hpp"
#include "remove_tree.hpp"

staging_dir::~staging_dir()
{
    remove();
}

bool staging_dir::create(int dest_fd, const std::string& dest_path, const std::string& prefix)
{
    std::string pattern = dest_path + "/" + prefix + "XXXXXX";
    // mkdtemp rewrites the six X's in place, so with dest_path "/srv" and prefix ".new" the
    // pattern becomes, say, "/srv/.newAb12Cd" and name_ ".newAb12Cd".
    if (mkdtemp(pattern.data()) == nullptr) {
        diag(printable(dest_path) + ": " + errno_text());
        return false;
    }
    // These are set before the open, so that a failed open still leaves the destructor able to
    // remove the directory. dest_fd is only borrowed and must stay open until then.
    dest_fd_ = dest_fd;
    dest_path_ = dest_path;
    name_ = pattern.substr(pattern.rfind('/') + 1);
    fd_.reset(openat(dest_fd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_.valid()) {
        diag(printable(dest_path) + ": " + errno_text());
        return false;
    }
    return true;
}

bool staging_dir::remove()
{
    if (name_.empty())
        return true;
    fd_.reset();
    bool removed = remove_tree(dest_fd_, name_.c_str());
    if (!removed)
        diag(printable(dest_path_) + "/" + name_ + " could not be removed");
    // Cleared even after a failure, so that the destructor does not try and report a second time.
    name_.clear();
    return removed;
}

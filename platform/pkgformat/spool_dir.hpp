// A directory of packages in file-system form.
#pragma once

#include <string>
#include <vector>

#include "pkginfo_file.hpp"

enum class package_lookup {
    found,        // a directory holding a regular file pkginfo
    missing,      // nothing of that name
    not_package,  // something else of that name
};

// Looks name (a valid package name) up below spool_fd.
package_lookup find_package(int spool_fd, const std::string& name);

// Every package below spool_fd whose name is a valid package name, in
// byte order of the names.  Other entries are passed over.
bool list_packages(int spool_fd, std::vector<std::string>& names, std::string& error);

// Reads and parses the pkginfo file of package name.
bool read_package_info(int spool_fd, const std::string& name, pkginfo_fields& info,
                       std::string& error);

// Whether package name is a set (it holds setinfo), and if so its
// members, each a valid package name.
bool read_set_members(int spool_fd, const std::string& name, bool& is_set,
                      std::vector<std::string>& members, std::string& error);

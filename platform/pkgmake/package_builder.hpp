// Making a package in file-system form from a directory of files.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "signify_format.hpp"

struct package_fields {
    std::string pkg;       // package name, also the directory's name
    std::string name;      // descriptive NAME
    std::string category;  // comma-separated categories
    std::string version;
    std::string arch;
    std::vector<std::pair<std::string, std::string>> extra;  // further KEY=VALUE fields
    std::vector<std::string> members;                        // set members, for setinfo
};

// The key that signs a new package, and the comment of its signature.
struct package_signer {
    secret_key key;
    std::string comment;
};

// Writes destdir/<pkg> holding pkginfo, setinfo (for a set), pkgmap and
// a copy of payload_dir (when not empty) under reloc/, and SHA256.sig
// when a signer is given.  The package appears whole or not at all.
// Returns false after reporting why.
bool make_package(const package_fields& fields, const std::string& destdir,
                  const std::string& payload_dir, const package_signer* signer);

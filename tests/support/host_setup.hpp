// The private file system of a test host, built inside the host's own mount
// namespace: tmpfs on the scratch directory (a folder of the build tree),
// overlays that make system directories writable without touching them,
// private tmpfs directories, the host's /etc files and the programs at the
// paths compiled into the system.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testhost {

struct program_link {
    std::string path;     // where the program appears inside the host
    std::string target;   // the file of the build tree it stands for
};

struct private_dir {
    std::string path;
    mode_t mode = 0755;
    bool read_only = false;
};

struct placed_file {
    std::string path;
    std::string contents;
};

struct host_plan {
    std::string name;                    // node name
    std::string scratch_dir;             // gets a tmpfs for overlays and files
    std::vector<private_dir> dirs;       // each gets an empty tmpfs
    std::vector<placed_file> files;      // such as /etc/hosts
    std::vector<program_link> programs;  // symbolic links to the build tree
};

// Directories below the scratch tmpfs that the host process makes.
inline constexpr const char spawn_subdir[] = "spawn";

// True when path is root or lies below it.
bool path_inside(const std::string& path, const std::string& root);

// The directories to lay an overlay on so that every path of the plan can be
// made: the nearest existing ancestor of each, less those inside a private
// directory or below another overlay.  Empty and an error when one of them
// would be / or would hide the scratch directory.
std::vector<std::string> overlay_roots(const host_plan& plan, std::string& error);

// Builds the plan in the calling process, which must already be alone in
// fresh mount and UTS namespaces.  Returns "" or what failed.
std::string build_host(const host_plan& plan);

}  // namespace testhost

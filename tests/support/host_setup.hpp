// The private file system of a test host, built inside the host's own mount
// namespace: a scratch tmpfs for overlay layers and file copies, overlays
// that make system directories writable without touching them, private
// tmpfs directories, the build's directories bound in at fixed paths, the
// host's /etc files and the programs at the paths compiled into the system.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testhost {

struct program_link {
    std::string path;    // where the program appears inside the host
    std::string target;  // the file it stands for, as the host sees it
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

struct bound_dir {
    std::string path;    // inside the host, read-only
    std::string source;  // a directory of the real machine
};

struct host_plan {
    std::string name;                    // node name
    std::vector<private_dir> dirs;       // each gets an empty tmpfs
    std::vector<bound_dir> bound;        // such as the build's programs
    std::vector<placed_file> files;      // such as /etc/hosts
    std::vector<program_link> programs;  // symbolic links
    // System directories that get an overlay even where nothing of the plan
    // is made, so that what a test writes there stays on the host.
    std::vector<std::string> overlaid;
};

// The host process keeps the scratch tmpfs as its working directory; once
// built, nothing else in the host reaches it.  Background processes keep
// their input and output in this directory of it.
inline constexpr const char spawn_subdir[] = "spawn";

// True when path is root or lies below it.
bool path_inside(const std::string& path, const std::string& root);

// The directories to lay an overlay on so that every path of the plan can be
// made, and the overlaid directories: the nearest existing ancestor of each,
// less those inside a private directory or below another overlay.  Empty and
// an error when one of them would be /.
std::vector<std::string> overlay_roots(const host_plan& plan, std::string& error);

// Builds the plan in the calling process, which must already be alone in
// fresh mount and UTS namespaces, and in the PID namespace its /proc shows.  Returns "" or what
// failed.
std::string build_host(const host_plan& plan);

}  // namespace testhost

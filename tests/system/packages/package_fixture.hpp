// Shared pieces of the package command tests: a scratch folder in the
// build tree, the commands, hand-made packages, and tree comparison.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "process.hpp"

// A fresh folder below the build tree, removed with everything in it.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

process_result pkginfo(const std::vector<std::string>& args, const std::string& input = "go\n");
process_result pkgtrans(const std::vector<std::string>& args, const std::string& input = "go\n");
process_result pkgmake(const std::vector<std::string>& args);

// Runs "pkgtrans -s srcdir - names..." into "pkgtrans - destdir all"
// through a pipe, as a fetched package is unpacked; both exit codes.
struct pipeline_result {
    int writer_exit = -1;
    int reader_exit = -1;
};
pipeline_result pack_and_unpack(const std::string& srcdir, const std::vector<std::string>& names,
                                const std::string& destdir);

// Helpers that build trees; each fails the test on error.
void make_dir(const std::string& path, mode_t mode = 0755);
void make_file(const std::string& path, const std::string& contents, mode_t mode = 0644);
void make_link(const std::string& target, const std::string& path);
void set_mtime(const std::string& path, time_t when);

// A minimal package: pkginfo with the required fields, an empty pkgmap.
void make_package(const std::string& spool, const std::string& name, const std::string& category,
                  const std::string& title);

// Every entry below root: type and permission bits, size, modification
// time (not for links), link target.
struct tree_node {
    mode_t mode = 0;
    off_t size = 0;
    time_t mtime = 0;
    std::string target;
    bool operator==(const tree_node&) const = default;
};
std::map<std::string, tree_node> describe_tree(const std::string& root);

// Whether two trees have the same entries and the same file contents;
// reports each difference through the test framework.
void expect_same_tree(const std::string& left, const std::string& right);

// The names directly in a folder, sorted.
std::vector<std::string> folder_names(const std::string& path);

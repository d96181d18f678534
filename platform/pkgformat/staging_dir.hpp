// A scratch directory inside a destination, where a command builds what
// must appear there whole or not at all.
#pragma once

#include <string>

#include "sys/unique_fd.hpp"

class staging_dir {
public:
    staging_dir() = default;
    staging_dir(const staging_dir&) = delete;
    staging_dir& operator=(const staging_dir&) = delete;
    ~staging_dir();

    // Makes dest_path/<prefix>XXXXXX (dest_fd is dest_path opened) and
    // opens it; false with the problem reported.
    bool create(int dest_fd, const std::string& dest_path, const std::string& prefix);

    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }

    // Removes the directory and all it holds; false, reported, when
    // something stays behind.  Nothing to do when none was made.
    bool remove();

private:
    int dest_fd_ = -1;
    std::string dest_path_;
    std::string name_;
    sys::unique_fd fd_;
};

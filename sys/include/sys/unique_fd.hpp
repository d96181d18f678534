// A descriptor with one owner, closed once when the owner goes; a pipe as
// two such owners.
#pragma once

#include <utility>

namespace sys {

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ != -1; }
    int release() { return std::exchange(fd_, -1); }

    // Closes the descriptor held, if any, and takes fd.
    void reset(int fd = -1);

    // Closes now and gives close's result: false with errno set when the
    // last write-back failed.  The owner is empty afterwards either way.
    bool close();

private:
    int fd_ = -1;
};

struct pipe_ends {
    unique_fd read;
    unique_fd write;
};

// A pipe whose ends are close-on-exec; both owners empty, errno set, when
// none can be made.
pipe_ends make_pipe();

}  // namespace sys

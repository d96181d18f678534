// Buffered output that counts every byte it takes.  Writes are pieces
// of at most the buffer's size, which suits the descriptor: a pipe is
// grown and written a fraction of its room at a time.
#pragma once

#include <cstdint>
#include <vector>

class output_sink {
public:
    // Sizes its buffer for fd, which it may change when fd is a pipe.
    explicit output_sink(int fd);

    // Takes size bytes; false (errno set) once a write has failed.
    bool put(const void* data, std::size_t size);

    // NUL bytes up to the next multiple of block bytes.
    bool pad_to(std::size_t block);

    bool flush();
    std::uint64_t count() const { return count_; }

private:
    int fd_;
    std::uint64_t count_ = 0;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

// Reading a package datastream: the header, then each package's blocks,
// handed to libarchive one package at a time so that it can never read
// into the next package.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "archive_handle.hpp"
#include "newc_guard.hpp"
#include "stream_header.hpp"

class stream_input {
public:
    // Reads from fd, which the caller keeps open and closes.
    explicit stream_input(int fd);
    stream_input(const stream_input&) = delete;
    stream_input& operator=(const stream_input&) = delete;

    // Reads and checks the header; afterwards packages() lists it.
    bool read_header(std::string& error);
    const std::vector<stream_package>& packages() const { return packages_; }

    // Starts the next package: a libarchive reader, limited to the
    // package's blocks, that accepts only cpio.  Null on failure.
    archive_reader open_package(std::string& error);

    // After the reader has reached the archive's end: frees it and reads
    // what remains of the package's blocks, which must be NUL padding.
    bool finish_package(archive_reader reader, std::string& error);

    // Frees the reader and passes over the rest of the package's blocks.
    bool abandon_package(archive_reader reader, std::string& error);

    // Passes over the next package without reading it.
    bool skip_package(std::string& error);

    // After the last package: only NUL bytes may follow.
    bool check_end(std::string& error);

    // Whether the stream ended inside a package.
    bool truncated() const { return truncated_; }

    // What went wrong when reading a package failed: the stream's own
    // problem where it has one, else the reader's.
    std::string package_problem(const std::string& reader_error) const;

    // A hold on the size bytes at data when they lie in the block last
    // handed to the reader, so that they can be used after the reader
    // has moved on: while any hold on a buffer lives, nothing is read
    // into it.  Null when data lies elsewhere (libarchive's own copy).
    std::shared_ptr<const void> hold(const void* data, std::size_t size);

private:
    static ssize_t feed(archive* reader, void* self, const void** data);
    bool read_first_blocks(std::string& text, std::string& error);
    bool check_size(std::string& error) const;
    bool read_chunk(std::uint64_t count, const char*& bytes, std::size_t& got, std::string& error);
    bool read_padding(std::uint64_t count, std::string& error);
    bool skip_bytes(std::uint64_t count, std::string& error);

    struct read_buffer {
        std::vector<char> bytes;
        std::size_t holds = 0;  // guarded by holds_lock_
    };
    char* free_buffer();
    void release(read_buffer* buffer);

    int fd_;
    bool seekable_ = false;
    std::uint64_t file_size_ = 0;
    std::uint64_t header_bytes_ = 0;
    std::uint64_t left_in_package_ = 0;
    bool truncated_ = false;
    bool overran_ = false;
    newc_guard guard_{0};  // walks the headers of the package being read
    std::string refused_;  // why guard_ stopped the reader
    std::size_t next_ = 0;
    std::vector<stream_package> packages_;
    // Read buffers; one suffices unless holds keep it busy.
    std::vector<std::unique_ptr<read_buffer>> buffers_;
    std::size_t current_ = 0;  // the buffer read into last
    std::mutex holds_lock_;
    std::condition_variable released_;
};

// Reading a package datastream: the header, then each package's blocks,
// handed to libarchive one package at a time so that it can never read
// into the next package.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive_handle.hpp"
#include "newc_guard.hpp"
#include "stream_header.hpp"

class stream_input {
public:
    // Reads from fd, which the caller keeps open and closes.
    explicit stream_input(int fd);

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

private:
    static ssize_t feed(archive* reader, void* self, const void** data);
    bool read_first_blocks(std::string& text, std::string& error);
    bool check_size(std::string& error) const;
    bool read_chunk(std::uint64_t count, std::size_t& got, std::string& error);
    bool read_padding(std::uint64_t count, std::string& error);
    bool skip_bytes(std::uint64_t count, std::string& error);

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
    std::vector<char> buffer_;
};

// SHA-256 of files on threads of their own, so that hashing overlaps the
// copying or unpacking that feeds it and a package is still read once.
// Each file's bytes are queued, bounded, as a hold on the caller's buffer
// or else as a copy; the files are spread over the workers and their
// digests come back in the order they began.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct file_digest {
    std::string path;
    std::string digest;  // lowercase hexadecimal; "" when hashing failed
};

class hash_pipeline {
public:
    hash_pipeline();
    ~hash_pipeline();
    hash_pipeline(const hash_pipeline&) = delete;
    hash_pipeline& operator=(const hash_pipeline&) = delete;

    // One file at a time: begin, its bytes in order, end.
    void begin(const std::string& path);
    // With held, the bytes are hashed where they lie, and held is let go
    // once they are; without it they are copied.
    void add(const void* data, std::size_t size, std::shared_ptr<const void> held = nullptr);
    void add_zeros(std::uint64_t count);
    void end();

    // The digests finished so far, in order, taken out; with wait, every
    // file ended so far is waited for.
    std::vector<file_digest> take(bool wait);

private:
    struct worker;

    std::vector<std::unique_ptr<worker>> workers_;
    std::size_t next_ = 0;  // the worker of the next file
    std::size_t current_ = 0;
    std::size_t begun_ = 0;
    std::size_t taken_ = 0;
    std::string pending_path_;
};

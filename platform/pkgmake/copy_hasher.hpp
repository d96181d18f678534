// SHA-256 of the files pkgmake copies, on the hash pipeline's threads,
// from the very buffers the copy went through.  The copier reads each block into
// room the hasher lends it, writes it out from there and then hands the
// room on, so no byte is copied a second time and the copier waits for a
// hash only when every slab is still being hashed.  Memory is the few
// slabs, whatever the package's size.  Digests come back in the order
// the files began.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hash_pipeline.hpp"

class copy_hasher {
public:
    // Blocks of at most block_size bytes.
    explicit copy_hasher(std::size_t block_size);
    ~copy_hasher();
    copy_hasher(const copy_hasher&) = delete;
    copy_hasher& operator=(const copy_hasher&) = delete;

    // One file at a time: begin; for each block, room() to read it into,
    // then filled() with the bytes it holds once they are written out;
    // end once the file is whole.
    void begin(const std::string& path);
    unsigned char* room();
    void filled(std::size_t size);
    void end();

    // Every file's digest, in order, once all are hashed.
    std::vector<file_digest> take_all();

    using slab = std::unique_ptr<unsigned char[]>;

private:
    struct slab_pool {
        std::mutex lock;
        std::condition_variable returned;
        std::vector<slab> free;
    };

    void hand_over();
    void give_back(unsigned char* bytes);

    std::size_t block_size_;
    // The pool outlives the pipeline, whose workers give slabs back to it
    // until they stop.
    slab_pool pool_;
    hash_pipeline pipeline_;
    slab filling_;            // the slab blocks are read into
    std::size_t filled_ = 0;  // bytes of it holding the file
};

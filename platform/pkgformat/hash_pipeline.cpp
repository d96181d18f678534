/*
 * Hashes files on worker threads while the caller goes on feeding bytes. begin picks a worker in
 * rotation, add, add_zeros and end queue pieces for it, and its thread hashes them in order and
 * puts a digest in done when the piece that ends the file comes by. take visits the workers in the
 * same rotation, which restores the order in which files began. Each worker's queue, done list and
 * spare buffers are shared under its lock, with one condition variable for all waits. The
 * pipeline's own counters have no lock, so its methods must be called from one thread at a time.
 */
#include "hash_pipeline.hpp"

#include <algorithm>
#include <cstring>

#include "checksum_list.hpp"

namespace {

constexpr std::size_t worker_count = 2;
// Bytes queued for one worker before the feeder waits.
constexpr std::size_t queue_limit = 8 * 1024 * 1024;
// Hashed buffers kept for reuse by one worker.
constexpr std::size_t max_spare = 16;

}  // namespace

struct hash_pipeline::worker {
    struct piece {
        std::vector<unsigned char> bytes;  // a copy, when not held
        std::shared_ptr<const void> held;  // bytes that lie in the feeder's buffer
        std::size_t held_size = 0;
        std::uint64_t zeros = 0;  // zero bytes that follow them
        bool ends_file = false;
        std::string path;

        const unsigned char* data() const
        {
            return held ? static_cast<const unsigned char*>(held.get()) : bytes.data();
        }
        std::size_t size() const { return held ? held_size : bytes.size(); }
        // What the piece counts for against queue_limit. A copy counts its capacity, the memory it
        // really occupies, and moving the vector keeps that, so push adds and run subtracts the
        // same number. Pieces with only zeros or an end mark count nothing.
        std::size_t weight() const { return held ? held_size : bytes.capacity(); }
    };

    std::mutex lock;
    std::condition_variable changed;
    std::deque<piece> queue;
    std::size_t queued_bytes = 0;
    std::deque<file_digest> done;
    // Buffers already hashed, kept for reuse: fresh large ones would cost
    // a mapping and its page faults each.
    std::vector<std::vector<unsigned char>> spare;
    bool stopping = false;
    // Declared last, because run starts at once and uses the members above, which must be
    // constructed by then.
    std::thread thread;

    worker() : thread([this] { run(); }) {}

    ~worker()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }

    void push_bytes(const unsigned char* bytes, std::size_t size)
    {
        std::vector<unsigned char> buffer;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!spare.empty()) {
                buffer = std::move(spare.back());
                spare.pop_back();
            }
        }
        // The copy is made outside the lock, so the worker can go on meanwhile. A spare buffer
        // that is large enough is refilled without a new allocation.
        buffer.assign(bytes, bytes + size);
        piece next;
        next.bytes = std::move(buffer);
        push(std::move(next));
    }

    void push(piece next)
    {
        std::unique_lock<std::mutex> guard(lock);
        // Waits only while the limit is reached, not until the piece fits: with one byte less than
        // 8 MiB queued, a 1 MiB piece still goes in. A piece larger than the limit can thus pass
        // instead of waiting forever.
        changed.wait(guard, [&] { return queued_bytes < queue_limit; });
        queued_bytes += next.weight();
        queue.push_back(std::move(next));
        guard.unlock();
        changed.notify_all();
    }

    void run()
    {
        sha256_stream hash;
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return stopping || !queue.empty(); });
            // Reached with an empty queue only when stopping, so the destructor lets the worker
            // hash all that was queued before it joins the thread.
            if (queue.empty())
                return;
            piece next = std::move(queue.front());
            queue.pop_front();
            // Must come before held is reset or the bytes are moved away, since weight looks at
            // both. The lock is then released so that the feeder can queue more during the
            // hashing.
            queued_bytes -= next.weight();
            guard.unlock();
            changed.notify_all();
            hash.add(next.data(), next.size());
            hash.add_zeros(next.zeros);
            // Let go of the feeder's buffer before the digest can be taken.
            next.held.reset();
            std::string digest = next.ends_file ? hash.finish() : "";
            guard.lock();
            if (next.bytes.capacity() > 0 && spare.size() < max_spare)
                spare.push_back(std::move(next.bytes));
            if (next.ends_file) {
                // A worker's digests enter done in the order in which its files were queued.
                done.push_back({std::move(next.path), std::move(digest)});
                changed.notify_all();
            }
        }
    }
};

hash_pipeline::hash_pipeline()
{
    for (std::size_t i = 0; i < worker_count; ++i)
        workers_.push_back(std::make_unique<worker>());
}

hash_pipeline::~hash_pipeline() = default;

void hash_pipeline::begin(const std::string& path)
{
    current_ = next_;
    next_ = (next_ + 1) % workers_.size();
    ++begun_;
    pending_path_ = path;
}

void hash_pipeline::add(const void* data, std::size_t size, std::shared_ptr<const void> held)
{
    if (!held) {
        workers_[current_]->push_bytes(static_cast<const unsigned char*>(data), size);
        return;
    }
    worker::piece next;
    next.held = std::move(held);
    next.held_size = size;
    workers_[current_]->push(std::move(next));
}

void hash_pipeline::add_zeros(std::uint64_t count)
{
    worker::piece next;
    next.zeros = count;
    workers_[current_]->push(std::move(next));
}

void hash_pipeline::end()
{
    worker::piece next;
    next.ends_file = true;
    next.path = std::move(pending_path_);
    workers_[current_]->push(std::move(next));
}

std::vector<file_digest> hash_pipeline::take(bool wait)
{
    std::vector<file_digest> finished;
    while (taken_ < begun_) {
        // With two workers, files 0, 2, 4 went to the first and 1, 3, 5 to the second, so the
        // count of digests taken tells which worker has the next one.
        worker& from = *workers_[taken_ % workers_.size()];
        std::unique_lock<std::mutex> guard(from.lock);
        // A file counts as begun from begin on, so waiting needs end to have been called for it;
        // otherwise its digest never comes. Without wait, the first unfinished file stops the loop
        // even if later ones are done, to keep the order.
        if (wait)
            from.changed.wait(guard, [&] { return !from.done.empty(); });
        if (from.done.empty())
            break;
        finished.push_back(std::move(from.done.front()));
        from.done.pop_front();
        ++taken_;
    }
    return finished;
}

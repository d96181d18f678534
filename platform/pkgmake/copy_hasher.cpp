#include "copy_hasher.hpp"

#include <deque>
#include <thread>

#include "checksum_list.hpp"

namespace {

constexpr std::size_t worker_count = 2;
// A slab holds several blocks, so that a worker is woken once for a few
// MiB rather than for every block.
constexpr std::size_t blocks_per_slab = 8;
// One slab filling, and for each worker one being hashed and one waiting.
constexpr std::size_t slab_count = 1 + 2 * worker_count;

}  // namespace

struct copy_hasher::worker {
    struct piece {
        slab bytes;
        std::size_t size = 0;
        bool ends_file = false;
        std::string path;
    };

    slab_pool& pool;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<piece> queue;
    std::deque<file_digest> done;
    bool stopping = false;
    std::thread thread;

    explicit worker(slab_pool& slabs) : pool(slabs), thread([this] { run(); }) {}

    ~worker()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }

    void push(piece next)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            queue.push_back(std::move(next));
        }
        changed.notify_all();
    }

    void run()
    {
        sha256_stream hash;
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return stopping || !queue.empty(); });
            if (queue.empty())
                return;
            piece next = std::move(queue.front());
            queue.pop_front();
            guard.unlock();
            hash.add(next.bytes.get(), next.size);
            give_back(std::move(next.bytes));
            std::string digest = next.ends_file ? hash.finish() : "";
            guard.lock();
            if (next.ends_file) {
                done.push_back({std::move(next.path), std::move(digest)});
                changed.notify_all();
            }
        }
    }

    void give_back(slab bytes)
    {
        {
            std::lock_guard<std::mutex> guard(pool.lock);
            pool.free.push_back(std::move(bytes));
        }
        pool.returned.notify_one();
    }
};

copy_hasher::copy_hasher(std::size_t block_size) : block_size_(block_size)
{
    for (std::size_t i = 0; i < slab_count; ++i)
        pool_.free.push_back(
            std::make_unique_for_overwrite<unsigned char[]>(block_size_ * blocks_per_slab));
    for (std::size_t i = 0; i < worker_count; ++i)
        workers_.push_back(std::make_unique<worker>(pool_));
}

copy_hasher::~copy_hasher() = default;

void copy_hasher::begin(const std::string& path)
{
    current_ = next_;
    next_ = (next_ + 1) % workers_.size();
    ++begun_;
    path_ = path;
}

unsigned char* copy_hasher::room()
{
    if (!filling_) {
        std::unique_lock<std::mutex> guard(pool_.lock);
        pool_.returned.wait(guard, [&] { return !pool_.free.empty(); });
        filling_ = std::move(pool_.free.back());
        pool_.free.pop_back();
        filled_ = 0;
    }
    return filling_.get() + filled_;
}

void copy_hasher::filled(std::size_t size)
{
    filled_ += size;
    if (filled_ + block_size_ > block_size_ * blocks_per_slab)
        hand_over(false);
}

void copy_hasher::end()
{
    room();  // an empty file still ends with a piece
    hand_over(true);
}

void copy_hasher::hand_over(bool ends_file)
{
    worker::piece next{std::move(filling_), filled_, ends_file, {}};
    if (ends_file)
        next.path = std::move(path_);
    filled_ = 0;
    workers_[current_]->push(std::move(next));
}

std::vector<file_digest> copy_hasher::take_all()
{
    std::vector<file_digest> finished;
    for (std::size_t taken = 0; taken < begun_; ++taken) {
        worker& from = *workers_[taken % workers_.size()];
        std::unique_lock<std::mutex> guard(from.lock);
        from.changed.wait(guard, [&] { return !from.done.empty(); });
        finished.push_back(std::move(from.done.front()));
        from.done.pop_front();
    }
    begun_ = 0;
    next_ = 0;
    return finished;
}

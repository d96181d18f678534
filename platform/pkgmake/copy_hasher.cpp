#include "copy_hasher.hpp"

namespace {

// A slab holds several blocks, so that a worker is woken once for a few
// MiB rather than for every block.
constexpr std::size_t blocks_per_slab = 8;
// One slab filling, and for each of the pipeline's two workers one being
// hashed and one waiting.
constexpr std::size_t slab_count = 5;

}  // namespace

copy_hasher::copy_hasher(std::size_t block_size) : block_size_(block_size)
{
    for (std::size_t i = 0; i < slab_count; ++i)
        pool_.free.push_back(
            std::make_unique_for_overwrite<unsigned char[]>(block_size_ * blocks_per_slab));
}

copy_hasher::~copy_hasher() = default;

void copy_hasher::begin(const std::string& path)
{
    pipeline_.begin(path);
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
        hand_over();
}

void copy_hasher::end()
{
    hand_over();
    pipeline_.end();
}

// Lends the filled slab to the pipeline, which hashes it in place and
// gives it back to the pool once hashed.
void copy_hasher::hand_over()
{
    if (!filling_ || filled_ == 0)
        return;
    unsigned char* bytes = filling_.release();
    std::shared_ptr<const void> held(bytes, [this, bytes](const void*) { give_back(bytes); });
    pipeline_.add(bytes, filled_, std::move(held));
    filled_ = 0;
}

void copy_hasher::give_back(unsigned char* bytes)
{
    {
        std::lock_guard<std::mutex> guard(pool_.lock);
        pool_.free.emplace_back(bytes);
    }
    pool_.returned.notify_one();
}

std::vector<file_digest> copy_hasher::take_all()
{
    return pipeline_.take(true);
}

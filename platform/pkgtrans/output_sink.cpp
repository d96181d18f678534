#include "output_sink.hpp"

#include "sys/whole_write.hpp"

#include <cstring>

namespace {
constexpr std::size_t buffer_size = 256 * 1024;
}

output_sink::output_sink(int fd) : fd_(fd), buffer_(buffer_size) {}

bool output_sink::put(const void* data, std::size_t size)
{
    count_ += size;
    if (used_ + size > buffer_.size()) {
        if (!flush())
            return false;
        if (size >= buffer_.size())
            return sys::write_whole(fd_, data, size);
    }
    std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
    return true;
}

bool output_sink::pad_to(std::size_t block)
{
    static const char zeros[512] = {};
    std::size_t rest = static_cast<std::size_t>((block - count_ % block) % block);
    while (rest > 0) {
        std::size_t piece = rest < sizeof zeros ? rest : sizeof zeros;
        if (!put(zeros, piece))
            return false;
        rest -= piece;
    }
    return true;
}

bool output_sink::flush()
{
    bool ok = sys::write_whole(fd_, buffer_.data(), used_);
    used_ = 0;
    return ok;
}

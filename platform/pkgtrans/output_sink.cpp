#include "output_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "sys/whole_write.hpp"

namespace {

constexpr std::size_t largest_piece = 256 * 1024;
constexpr std::size_t smallest_piece = 4096;

// A pipe is grown to this when it is smaller, so that the writer seldom
// waits for its reader.
constexpr int pipe_room_wanted = 1024 * 1024;

// What one write may hold.  Into a pipe at most a quarter of its room:
// a write that fits returns at once, and the next piece is read while the
// reader takes the last.  A write larger than the free room would wait
// until the reader has taken nearly all of it.
std::size_t piece_size(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) == -1 || !S_ISFIFO(status.st_mode))
        return largest_piece;
    int room = fcntl(fd, F_GETPIPE_SZ);
    if (room != -1 && room < pipe_room_wanted) {
        int grown = fcntl(fd, F_SETPIPE_SZ, pipe_room_wanted);
        if (grown != -1)
            room = grown;
    }
    if (room == -1)
        return smallest_piece;
    return std::clamp(static_cast<std::size_t>(room) / 4, smallest_piece, largest_piece);
}

}  // namespace

output_sink::output_sink(int fd) : fd_(fd), buffer_(piece_size(fd)) {}

bool output_sink::put(const void* data, std::size_t size)
{
    count_ += size;
    const char* bytes = static_cast<const char*>(data);
    if (used_ + size > buffer_.size()) {
        if (!flush())
            return false;
        for (; size >= buffer_.size(); size -= buffer_.size(), bytes += buffer_.size()) {
            if (!sys::write_whole(fd_, bytes, buffer_.size()))
                return false;
        }
    }
    std::memcpy(buffer_.data() + used_, bytes, size);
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

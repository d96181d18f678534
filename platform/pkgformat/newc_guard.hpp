// Walking the newc headers of one cpio archive as its bytes arrive, ahead
// of libarchive: a name, link target or entry whose length lies is refused
// when its header is seen, before a reader buffers what it announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t newc_header_size = 110;

class newc_guard {
public:
    // archive_size: the bytes that the archive may fill.
    explicit newc_guard(std::uint64_t archive_size) : archive_size_(archive_size) {}

    // The archive's next size bytes; false with a reason in error when
    // they hold a header that cannot belong to an acceptable archive.
    bool pass(const char* data, std::size_t size, std::string& error);

private:
    bool check_header(std::string& error);
    bool finish_entry(std::string& error);

    std::uint64_t archive_size_;
    std::uint64_t seen_ = 0;                 // bytes passed so far
    std::uint64_t entry_start_ = 0;          // where the header being read begins
    std::size_t wanted_ = newc_header_size;  // header, then header and name
    std::uint64_t file_size_ = 0;
    bool is_link_ = false;
    bool ended_ = false;   // the trailer has been seen
    std::string pending_;  // the header and name being read
};

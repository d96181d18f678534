/*
 * Follows a cpio newc archive through chunks of any size, keeping only the current header and
 * name. pass skips to the start of an entry, gathers the fixed header, and lets check_header
 * extend wanted_ by the name's length; once the name is in, finish_entry computes where the next
 * entry starts and resets the gathering. Positions are counted from the first byte passed, so one
 * object serves one archive and must get its bytes in order. After the trailer, further bytes are
 * accepted without a look.
 */
#include "newc_guard.hpp"

#include <limits.h>

#include <algorithm>
#include <string_view>

#include "diag.hpp"

namespace {

constexpr std::string_view newc_magic = "070701";
constexpr std::string_view trailer_name = "TRAILER!!!";
// Offsets into the header: 6 characters of magic, then fields of 8 hex digits, so the second field
// is at 6 + 8 = 14, the seventh at 54 and the twelfth at 94.
constexpr std::size_t mode_at = 14;
constexpr std::size_t file_size_at = 54;
constexpr std::size_t name_size_at = 94;
constexpr std::uint64_t link_type = 0120000;

std::uint64_t align4(std::uint64_t size)
{
    return (size + 3) / 4 * 4;
}

// Eight hex digits from at; false when one is not a hex digit.
bool hex_field(const std::string& header, std::size_t at, std::uint64_t& value)
{
    value = 0;
    for (std::size_t i = at; i < at + 8; ++i) {
        char c = header[i];
        unsigned digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                         : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                         : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                                : 16;
        if (digit == 16)
            return false;
        value = value * 16 + digit;
    }
    return true;
}

}  // namespace

bool newc_guard::check_header(std::string& error)
{
    if (std::string_view(pending_).substr(0, newc_magic.size()) != newc_magic) {
        error = "its archive is not in the cpio newc format";
        return false;
    }
    // With all 13 fields known to be hexadecimal, the results of the three hex_field calls below
    // need no check.
    for (std::size_t at = newc_magic.size(); at < newc_header_size; at += 8) {
        std::uint64_t ignored = 0;
        if (!hex_field(pending_, at, ignored)) {
            error = "a cpio header holds a field that is not hexadecimal";
            return false;
        }
    }
    std::uint64_t mode = 0;
    std::uint64_t name_size = 0;
    hex_field(pending_, mode_at, mode);
    hex_field(pending_, file_size_at, file_size_);
    hex_field(pending_, name_size_at, name_size);
    // Zero must be refused here: wanted_ would stay at the header size, and pass could not tell
    // the name step from the header step. The upper bound limits what pending_ gathers.
    if (name_size == 0 || name_size > PATH_MAX) {
        error = "an entry's name of " + std::to_string(name_size) + " bytes is longer than " +
                std::to_string(PATH_MAX);
        return false;
    }
    is_link_ = (mode & 0170000) == link_type;
    wanted_ = newc_header_size + static_cast<std::size_t>(name_size);
    return true;
}

// The whole name has arrived: the trailer ends the walk, any other entry
// must fit in the archive, and a link's target in a path.
bool newc_guard::finish_entry(std::string& error)
{
    std::string_view name = std::string_view(pending_).substr(newc_header_size);
    name = name.substr(0, name.find('\0'));
    if (name == trailer_name) {
        ended_ = true;
        return true;
    }
    std::string shown = printable(name);
    if (is_link_ && file_size_ > PATH_MAX - 1) {
        error = "symbolic link \"" + shown + "\" has a target of " + std::to_string(file_size_) +
                " bytes, longer than " + std::to_string(PATH_MAX - 1);
        return false;
    }
    // Header and name are padded together, then the data. A name of 5 bytes and a file of 5 give
    // 110 + 5 = 115, padded to 116, plus 8, so the next header is 124 bytes on.
    std::uint64_t next = entry_start_ + align4(wanted_) + align4(file_size_);
    if (next > archive_size_) {
        error = "its archive runs past the blocks that the header gives it";
        return false;
    }
    entry_start_ = next;
    wanted_ = newc_header_size;
    pending_.clear();
    return true;
}

bool newc_guard::pass(const char* data, std::size_t size, std::string& error)
{
    while (size > 0 && !ended_) {
        std::size_t take = 0;
        // Still in the data or padding of the previous entry, which is counted but not stored.
        if (seen_ < entry_start_) {
            take = static_cast<std::size_t>(std::min<std::uint64_t>(size, entry_start_ - seen_));
        } else {
            take = std::min(size, wanted_ - pending_.size());
            pending_.append(data, take);
        }
        seen_ += take;
        data += take;
        size -= take;
        // Goes on to the checks only when the header, or the header with its name, is complete;
        // until then the next chunk may supply the rest.
        if (seen_ <= entry_start_ || pending_.size() < wanted_)
            continue;
        bool header_only = wanted_ == newc_header_size;
        if (header_only ? !check_header(error) : !finish_entry(error))
            return false;
    }
    return true;
}

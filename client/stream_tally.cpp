/*
 * Adds up the bytes of a stream and works out from its header how long the whole should be.
 * tally_bytes counts each piece and gathers header text until read_header finds the end mark and
 * sets the announced length, or gives up by clearing measurable. After either, only the count
 * moves, and tally_cut_short compares the two lengths.
 */
#include "stream_tally.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "sources.hpp"

namespace {

constexpr unsigned long long block_size = 512;
constexpr size_t longest_header = 1 << 20;
const std::string first_line = std::string(DATASTREAM_HEADER) + "\n";
const std::string header_end = "\n# end of header\n";

bool all_digits(const std::string& word)
{
    // Ten digits at most keep std::stoull from overflowing and throwing.
    if (word.empty() || word.size() > 10)
        return false;
    for (char c : word)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The blocks of the packages that the header's package lines give; false
// when a line is not of the form "name parts blocks".
bool package_blocks(const std::string& lines, unsigned long long& blocks)
{
    std::istringstream text(lines);
    for (std::string line; std::getline(text, line);) {
        std::istringstream fields(line);
        std::string name, parts, count, extra;
        if (!(fields >> name >> parts >> count) || (fields >> extra) || !all_digits(parts) ||
            !all_digits(count))
            return false;
        blocks += std::stoull(count);
    }
    return true;
}

// Looks for the header's end in what arrived since the last look, from
// where an end begun before those bytes could start.
void read_header(stream_tally& tally, size_t looked_at)
{
    // Only what has arrived is compared, so a short first piece is not taken for a mismatch.
    size_t compared = std::min(tally.header.size(), first_line.size());
    if (tally.header.compare(0, compared, first_line, 0, compared) != 0) {
        tally.measurable = false;
        return;
    }
    // The end mark may be split between pieces: with 100 bytes looked at, from is 83. The first
    // line's own newline can open the mark, as in a header without packages.
    size_t from = looked_at > header_end.size() ? looked_at - header_end.size() : 0;
    size_t end = tally.header.find(header_end, std::max(from, first_line.size() - 1));
    if (end == std::string::npos) {
        if (tally.header.size() > longest_header)
            tally.measurable = false;
        return;
    }
    size_t header_length = end + header_end.size();
    unsigned long long blocks = 0;
    size_t lines_start = first_line.size();
    std::string lines = lines_start < end ? tally.header.substr(lines_start, end + 1 - lines_start)
                                          : "";
    if (!package_blocks(lines, blocks)) {
        tally.measurable = false;
        return;
    }
    // Rounded up for the padding: a 600-byte header takes 2 blocks, so with 10 package blocks 6144
    // bytes are announced.
    unsigned long long header_blocks = (header_length + block_size - 1) / block_size;
    tally.announced = (header_blocks + blocks) * block_size;
    tally.header_read = true;
    tally.header.clear();
}

}  // namespace

void tally_bytes(stream_tally& tally, const char* data, size_t length)
{
    // Header bytes count here too, as announced includes them.
    tally.received += length;
    if (!tally.measurable || tally.header_read)
        return;
    size_t looked_at = tally.header.size();
    tally.header.append(data, length);
    read_header(tally, looked_at);
}

bool tally_cut_short(const stream_tally& tally)
{
    if (!tally.measurable)
        return false;
    return !tally.header_read || tally.received < tally.announced;
}

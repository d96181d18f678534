// The length a package datastream announces in its header, against the
// bytes that arrive: the header's first line, one "name parts blocks" line
// per package and "# end of header", NUL-padded to whole 512-byte blocks;
// then each package in the blocks its line gives.
#pragma once

#include <cstddef>
#include <string>

struct stream_tally {
    bool measurable = true;    // false once the bytes are no datastream with a readable header
    bool header_read = false;  // "# end of header" has arrived
    std::string header;        // the header text while it arrives
    unsigned long long received = 0;
    unsigned long long announced = 0;  // once the header is read
};

// Counts bytes as they are relayed.
void tally_bytes(stream_tally& tally, const char* data, size_t length);

// Whether what arrived is short of a whole datastream: nothing at all, or a
// datastream that ended before its announced end.  Bytes that are no
// datastream cannot be judged.
bool tally_cut_short(const stream_tally& tally);

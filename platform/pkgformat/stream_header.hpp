// The header that opens a package datastream (see datastream.5).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view stream_magic = "# PaCkAgE DaTaStReAm";
inline constexpr std::string_view stream_header_end = "# end of header";
inline constexpr std::size_t block_size = 512;
inline constexpr std::size_t max_header_size = 1024 * 1024;
inline constexpr std::uint64_t max_package_blocks = std::uint64_t{1} << 40;

// One header line: a package, the number of cpio archives that hold it
// and the number of 512-byte blocks they fill.
struct stream_package {
    std::string name;
    unsigned parts = 1;
    std::uint64_t blocks = 0;
};

// The whole header, NUL padding to a block boundary included.
std::string format_header(const std::vector<stream_package>& packages);

// Parses the package lines, the text between the magic line and the end
// line (each line with its newline).  False with a reason in error.
bool parse_header_lines(std::string_view lines, std::vector<stream_package>& packages,
                        std::string& error);

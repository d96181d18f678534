// The header walk sees an archive in pieces of any size, as reads from a
// pipe deliver it: where the pieces split must not change its verdict.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "cpio_builder.hpp"
#include "newc_guard.hpp"

namespace {

// The error of passing archive in pieces of piece bytes; empty when the
// whole archive passed.
std::string walk(const std::string& archive, std::size_t piece)
{
    newc_guard guard(archive.size());
    std::string error;
    for (std::size_t at = 0; at < archive.size(); at += piece) {
        std::size_t size = std::min(piece, archive.size() - at);
        if (!guard.pass(archive.data() + at, size, error))
            return error;
    }
    return "";
}

TEST(NewcGuard, VerdictDoesNotDependOnPieceSize)
{
    std::vector<cpio_entry> entries = package_entries("p");
    entries.push_back(dir_entry("p/reloc"));
    entries.push_back(file_entry("p/reloc/odd", std::string(1001, 'x')));
    entries.push_back(link_entry("p/reloc/l", std::string(4095, 'a')));
    std::string good = cpio_archive(entries);
    entries.push_back(link_entry("p/reloc/long", std::string(4096, 'a')));
    std::string bad = cpio_archive(entries);
    std::string past = good.substr(0, good.size() - 512);
    for (std::size_t piece : {1UL, 2UL, 3UL, 5UL, 109UL, 110UL, 111UL, 512UL, 4096UL, 1UL << 20}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(walk(good, piece), "");
        EXPECT_EQ(walk(bad, piece),
                  "symbolic link \"p/reloc/long\" has a target of 4096 "
                  "bytes, longer than 4095");
        EXPECT_EQ(walk(past, piece), "its archive runs past the blocks that the header gives it");
    }
}

}  // namespace

// Word scanning of protocol and file lines, and colon-joined lists.

#include <gtest/gtest.h>

#include "words.hpp"

// Runs a table of lines through scan_words, then checks that colon lists split into words once
// their colons are spaces.
TEST(ScanWords, CountsAndKeepsEarlierWords)
{
    struct row {
        // A C string, so the "a\0b c" row ends at the NUL and counts one word.
        const char* line;
        // Stops at 2 even for four words; a line without words gives -1, not 0.
        int count;
        const char* first;
        const char* second;
    } rows[] = {
        {"HELO alpha\n", 2, "HELO", "alpha"}, {"HELO alpha extra words\n", 2, "HELO", "alpha"},
        {"  \tDATA  \n", 1, "DATA", "old2"},  {"\n", -1, "old1", "old2"},
        {"   \r\n", -1, "old1", "old2"},      {"", -1, "old1", "old2"},
        {"a\0b c\n", 1, "a", "old2"},
    };
    for (const row& r : rows) {
        // Reset for each row, so a word that is not found shows up as its old value left in place.
        std::string first = "old1", second = "old2";
        EXPECT_EQ(scan_words(r.line, first, second), r.count) << r.line;
        EXPECT_EQ(first, r.first) << r.line;
        EXPECT_EQ(second, r.second) << r.line;
    }
}

TEST(Lists, ColonsBecomeWords)
{
    EXPECT_EQ(colons_to_spaces("pkgA:pkgB:"), "pkgA pkgB ");
    // The trailing colon turns into a trailing space, which must not add an empty third word.
    EXPECT_EQ(split_words(colons_to_spaces("-c:system:")),
              (std::vector<std::string>{"-c", "system"}));
    EXPECT_TRUE(split_words(" ").empty());
}

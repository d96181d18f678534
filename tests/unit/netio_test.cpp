// Reading pieces of at most 255 bytes with their true length.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "netio.hpp"

namespace {

// The pieces read_piece takes from input; with a buffer_size, through a
// stream buffer of that size.
std::vector<std::string> pieces_of(const std::string& input, size_t buffer_size = 0)
{
    FILE* stream = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    std::vector<char> stream_buffer(buffer_size);
    if (buffer_size > 0)
        setvbuf(stream, stream_buffer.data(), _IOFBF, buffer_size);
    std::vector<std::string> pieces;
    char buffer[256];
    long length;
    while ((length = read_piece(buffer, stream)) > 0)
        pieces.emplace_back(buffer, static_cast<size_t>(length));
    fclose(stream);
    return pieces;
}

}  // namespace

TEST(ReadPiece, SplitsAtNewlinesAnd255Bytes)
{
    std::string long_line = std::string(300, 'a') + "\n";
    auto pieces = pieces_of("HELO alpha\n" + long_line + "tail");
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0], "HELO alpha\n");
    EXPECT_EQ(pieces[1], std::string(255, 'a'));
    EXPECT_EQ(pieces[2], std::string(45, 'a') + "\n");
    EXPECT_EQ(pieces[3], "tail");
}

TEST(ReadPiece, KeepsNulBytes)
{
    std::string data("a\0b\0\n\0\0", 7);
    auto pieces = pieces_of(data);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], std::string("a\0b\0\n", 5));
    EXPECT_EQ(pieces[1], std::string("\0\0", 2));
}

// Pieces are the same whatever the stream's buffer, also where a line or a
// 255-byte piece crosses from one filling of the buffer to the next.
TEST(ReadPiece, SameSplitAcrossBufferRefills)
{
    std::string input = "short\n" + std::string(600, 'b') + "\n" + std::string("x\0y\n", 4) + "end";
    std::vector<std::string> expected = {"short\n",
                                         std::string(255, 'b'),
                                         std::string(255, 'b'),
                                         std::string(90, 'b') + "\n",
                                         std::string("x\0y\n", 4),
                                         "end"};
    for (size_t buffer_size : {1u, 7u, 254u, 256u, 4096u})
        EXPECT_EQ(pieces_of(input, buffer_size), expected) << "buffer of " << buffer_size;
}

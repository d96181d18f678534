// The order of versions and the reading of a pins file, called in process.
#include <gtest/gtest.h>

#include <string>

#include "version_order.hpp"
#include "version_pins.hpp"

namespace {

TEST(VersionOrder, FieldsAndRunsCompareLeftToRight)
{
    // A version is compared field by field, and within a field by runs of digits and letters.
    // "1.2.3" is older than "1.10" because 2 < 10 settles it before the third field counts. Digits
    // outrank letters, so "1.beta" is older than "1.1". The twenty-digit pair exceeds 64 bits, so
    // digit runs can't be compared through a built-in 64-bit integer.
    struct order_case {
        const char* older;
        const char* newer;
    } cases[] = {
        {"1.0", "1.1"},     {"1.9", "1.10"},
        {"1.2.3", "1.10"},  {"1.0", "1.0.1"},
        {"1", "1.0"},       {"1.0", "1.0a"},
        {"1.0", "1.0-rc1"}, {"1.0-1", "1.0-2"},
        {"1.0a", "1.0b"},   {"1.beta", "1.1"},
        {"1.0a", "1.01"},   {"2.0alpha", "2.0beta"},
        {"", "0"},          {"1.", "1.0"},
        {"9", "10"},        {"99999999999999999999", "100000000000000000000"},
        {"1.2z", "1.2z1"},  {"B", "a"},
    };
    for (const order_case& c : cases) {
        // Checking both orders catches a comparison that gives the same sign whichever way round
        // its arguments come.
        EXPECT_LT(compare_versions(c.older, c.newer), 0) << c.older << " < " << c.newer;
        EXPECT_GT(compare_versions(c.newer, c.older), 0) << c.newer << " > " << c.older;
    }
    // Leading zeros carry no weight, and a hyphen separates fields just as a dot does.
    struct same_case {
        const char* a;
        const char* b;
    } same[] = {
        {"1.0", "1.0"}, {"1.01", "1.1"}, {"1.0-2", "1.0.2"},
        {"007", "7"},   {"", ""},        {"1.0a", "1.00a"},
    };
    for (const same_case& c : same) {
        EXPECT_EQ(compare_versions(c.a, c.b), 0) << c.a << " = " << c.b;
        EXPECT_EQ(compare_versions(c.b, c.a), 0) << c.b << " = " << c.a;
    }
}

TEST(VersionPins, LinesCommentsAndBlanks)
{
    version_pins pins;
    std::string error;
    // The last line has no newline and must still give a pin. "#x y z" would be refused as three
    // words if it weren't taken as a comment.
    ASSERT_TRUE(parse_version_pins("# pins\n\n  hello 1.2 \n\tSUNWcsu\t11.10-3\n#x y z\nlast 2",
                                   "pins", pins, error))
        << error;
    ASSERT_EQ(pins.by_package.size(), 3u);
    EXPECT_EQ(pins.by_package.at("hello").minimum, "1.2");
    EXPECT_EQ(pins.by_package.at("SUNWcsu").minimum, "11.10-3");
    EXPECT_EQ(pins.by_package.at("last").minimum, "2");
    EXPECT_EQ(pins.by_package.at("last").source, "pins");
}

TEST(VersionPins, MalformedLineIsRefusedWithItsNumber)
{
    // Blank lines count towards the reported number, and a # after a pin doesn't start a comment.
    // The explicit length 8 keeps the NUL inside the string, where a plain literal would end at
    // it.
    struct bad_case {
        std::string text;
        std::string error;
    } cases[] = {
        {"hello\n", "f, line 1: it is not a package name and a version"},
        {"ok 1\nhello 1.0 extra\n", "f, line 2: it is not a package name and a version"},
        {"\n\nhello 1.0 # comment\n", "f, line 3: it is not a package name and a version"},
        {"-x 1.0\n", "f, line 1: \"-x\" is not a package name"},
        {"all 1.0\n", "f, line 1: \"all\" is not a package name"},
        {"hello 1.0\r\n", "f, line 1: the version of hello holds a byte that is not printable"},
        {std::string("hello 1\0", 8) + "0\n",
         "f, line 1: the version of hello holds a byte that is not printable"},
        {"hello 1.0\nother 2\nhello 1.1\n", "f, line 3: hello is pinned a second time"},
        {"hello " + std::string(max_pins_line, '1') + "\n",
         "f, line 1: it is longer than " + std::to_string(max_pins_line) + " bytes"},
    };
    for (const bad_case& c : cases) {
        version_pins pins;
        // The pin set beforehand makes a size of 1 prove that valid lines ahead of the bad one,
        // such as "ok 1", were not added.
        pins.by_package["kept"] = {"1", "before"};
        std::string error;
        EXPECT_FALSE(parse_version_pins(c.text, "f", pins, error)) << c.text;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(pins.by_package.size(), 1u) << "a refused file adds no pin: " << c.text;
    }
}

// A second file never weakens a pin: the newer minimum stays.
TEST(VersionPins, TheNewerMinimumOfTwoFilesHolds)
{
    version_pins pins;
    std::string error;
    ASSERT_TRUE(parse_version_pins("a 2.0\nb 1.0\n", "first", pins, error)) << error;
    // A repeated name is refused only within one file. Across files the source moves with the
    // minimum: b goes from 1.0 to 1.10 and names "second", while a keeps 2.0 over 1.9 and still
    // names "first".
    ASSERT_TRUE(parse_version_pins("a 1.9\nb 1.10\nc 3\n", "second", pins, error)) << error;
    EXPECT_EQ(pins.by_package.at("a").minimum, "2.0");
    EXPECT_EQ(pins.by_package.at("a").source, "first");
    EXPECT_EQ(pins.by_package.at("b").minimum, "1.10");
    EXPECT_EQ(pins.by_package.at("b").source, "second");
    EXPECT_EQ(pins.by_package.at("c").minimum, "3");
}

}  // namespace

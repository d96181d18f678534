/*
 * Collects the first word of the lines of a text that are neither empty nor comments.
 */
#include "setinfo_file.hpp"

namespace {

bool is_blank(char c)
{
    // '\r' counts as a blank, so a line ending in CR LF leaves none in the name.
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::vector<std::string> parse_setinfo(std::string_view text)
{
    std::vector<std::string> members;
    while (!text.empty()) {
        size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        if (line.empty() || line[0] == '#')
            continue;
        size_t start = 0;
        while (start < line.size() && is_blank(line[start]))
            ++start;
        size_t end = start;
        while (end < line.size() && !is_blank(line[end]))
            ++end;
        // A line of blanks alone has no word and adds no member.
        if (end > start)
            members.emplace_back(line.substr(start, end - start));
    }
    return members;
}

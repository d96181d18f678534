/*
 * Plain string helpers that bring logs into a form tests can compare, build the expected text, and
 * pick out lines, counts and numbers. without_times and request_log must agree on the "=== TIME"
 * form for a comparison to match.
 */
#include "log_text.hpp"

#include <regex>

std::string without_times(const std::string& log)
{
    // The time has the fixed shape of ctime, "Thu Jan  1 00:00:00 1970".
    static const std::regex mark("=== ... ... .. ..:..:.. .... (BEGIN|END) ");
    return std::regex_replace(log, mark, "=== TIME $1 ");
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string whole;
    for (const std::string& part : parts)
        whole += part;
    return whole;
}

std::string request_log(const std::string& title, const std::vector<std::string>& entries)
{
    return "=== TIME BEGIN " + title + ".\n" + joined(entries) + "=== TIME END " + title + ".\n";
}

// std::stol skips leading blanks, stops at the first non-digit, and throws when no number follows.
// With prefix "pid ", the text "pid 12, pid 7" gives 12 and 7.
std::vector<long> numbers_after(const std::string& text, const std::string& prefix)
{
    std::vector<long> numbers;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
        numbers.push_back(std::stol(text.substr(at + prefix.size())));
    return numbers;
}

// "a\nb" gives "a\n" and "b"; empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> result;
    size_t at = 0;
    while (at < text.size()) {
        size_t newline = text.find('\n', at);
        size_t end = newline == std::string::npos ? text.size() : newline + 1;
        result.push_back(text.substr(at, end - at));
        at = end;
    }
    return result;
}

// Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

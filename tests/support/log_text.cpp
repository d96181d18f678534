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

std::vector<long> numbers_after(const std::string& text, const std::string& prefix)
{
    std::vector<long> numbers;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
        numbers.push_back(std::stol(text.substr(at + prefix.size())));
    return numbers;
}

// Request logs as tests compare them: the times of the BEGIN and END lines
// replaced by "TIME", so whole logs can be compared byte for byte.
#pragma once

#include <regex>
#include <string>

inline std::string without_times(const std::string& log)
{
    static const std::regex mark("=== ... ... .. ..:..:.. .... (BEGIN|END) ");
    return std::regex_replace(log, mark, "=== TIME $1 ");
}

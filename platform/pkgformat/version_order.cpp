#include "version_order.hpp"

#include <algorithm>
#include <vector>

namespace {

bool is_separator(char c)
{
    return c == '.' || c == '-';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The fields of a version; an empty version has none, and a separator
// at either end begins or ends an empty field.
std::vector<std::string_view> split_fields(std::string_view text)
{
    std::vector<std::string_view> fields;
    if (text.empty())
        return fields;
    std::size_t start = 0;
    for (std::size_t at = 0; at <= text.size(); ++at) {
        if (at == text.size() || is_separator(text[at])) {
            fields.push_back(text.substr(start, at - start));
            start = at + 1;
        }
    }
    return fields;
}

// Takes the next run of digits, or of other bytes, off field.
std::string_view next_run(std::string_view& field)
{
    bool digits = is_digit(field.front());
    std::size_t end = 1;
    while (end < field.size() && is_digit(field[end]) == digits)
        ++end;
    std::string_view run = field.substr(0, end);
    field.remove_prefix(end);
    return run;
}

int sign(int value)
{
    return (value > 0) - (value < 0);
}

// Two digit runs by number: without leading zeros the longer is larger,
// and runs of one length compare as text.
int compare_numbers(std::string_view a, std::string_view b)
{
    while (a.size() > 1 && a.front() == '0')
        a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0')
        b.remove_prefix(1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
}

int compare_runs(std::string_view a, std::string_view b)
{
    bool a_digits = is_digit(a.front());
    bool b_digits = is_digit(b.front());
    if (a_digits != b_digits)
        return a_digits ? 1 : -1;
    return a_digits ? compare_numbers(a, b) : sign(a.compare(b));
}

int compare_fields(std::string_view a, std::string_view b)
{
    while (!a.empty() && !b.empty()) {
        int order = compare_runs(next_run(a), next_run(b));
        if (order != 0)
            return order;
    }
    return a.empty() ? (b.empty() ? 0 : -1) : 1;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b)
{
    std::vector<std::string_view> a_fields = split_fields(a);
    std::vector<std::string_view> b_fields = split_fields(b);
    std::size_t common = std::min(a_fields.size(), b_fields.size());
    for (std::size_t i = 0; i < common; ++i) {
        int order = compare_fields(a_fields[i], b_fields[i]);
        if (order != 0)
            return order;
    }
    return sign(static_cast<int>(a_fields.size() > b_fields.size()) -
                static_cast<int>(a_fields.size() < b_fields.size()));
}

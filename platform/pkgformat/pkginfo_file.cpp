/*
 * Turns the text of a pkginfo file into an ordered list of key and value pairs and answers
 * questions about it. parse_pkginfo cuts the text into lines, hands those that hold a field to
 * parse_line, which checks and appends one pair, and then looks up the required keys in the
 * result. The category functions work on that result: they fetch CATEGORY through field_value and
 * cut it with split_list.
 */
#include "pkginfo_file.hpp"

#include <algorithm>

namespace {

bool valid_key(std::string_view key)
{
    if (key.empty())
        return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_';
        if (!ok)
            return false;
    }
    return !(key[0] >= '0' && key[0] <= '9');
}

std::string_view unquote(std::string_view value)
{
    // The size test keeps a lone quote from counting as both ends. Nothing inside the quotes is
    // unescaped.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return value.substr(1, value.size() - 2);
    return value;
}

std::string_view trim(std::string_view text)
{
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

bool parse_line(std::string_view line, size_t number, pkginfo_fields& info, std::string& error)
{
    size_t equals = line.find('=');
    // Without "=" equals is npos and key is the whole line, which the next test refuses before
    // equals + 1 is used. The first "=" divides, so A=B=C gives A the value B=C.
    std::string_view key = line.substr(0, equals);
    if (equals == std::string_view::npos || !valid_key(key)) {
        error = "line " + std::to_string(number) + " is not KEY=VALUE";
        return false;
    }
    // Fields already in info count too, so parsing into one that was filled before fails on the
    // first repeated key.
    if (std::any_of(info.fields.begin(), info.fields.end(),
                    [key](const auto& field) { return field.first == key; })) {
        error = "field " + std::string(key) + " is given twice";
        return false;
    }
    info.fields.emplace_back(std::string(key), std::string(unquote(line.substr(equals + 1))));
    return true;
}

}  // namespace

bool parse_pkginfo(std::string_view text, pkginfo_fields& info, std::string& error)
{
    if (text.find('\0') != std::string_view::npos) {
        error = "it holds a NUL byte";
        return false;
    }
    size_t number = 0;
    while (!text.empty()) {
        size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        if (!parse_line(line, number, info, error))
            return false;
    }
    for (std::string_view key : required_fields) {
        // field_value gives an empty text both for a missing field and for one without a value, so
        // PKG= is refused here as well.
        if (field_value(info, key).empty()) {
            error = "it has no " + std::string(key) + " field";
            return false;
        }
    }
    return true;
}

std::string field_value(const pkginfo_fields& info, std::string_view key)
{
    for (const auto& [name, value] : info.fields) {
        if (name == key)
            return value;
    }
    return {};
}

std::vector<std::string> split_list(std::string_view text)
{
    std::vector<std::string> items;
    while (true) {
        size_t comma = text.find(',');
        items.emplace_back(trim(text.substr(0, comma)));
        if (comma == std::string_view::npos)
            return items;
        text = text.substr(comma + 1);
    }
}

std::string first_category(const pkginfo_fields& info)
{
    // split_list returns at least one item even for an empty text, so front() is valid; the item
    // itself may be empty, as for ",x".
    return split_list(field_value(info, "CATEGORY")).front();
}

bool in_categories(const pkginfo_fields& info, const std::vector<std::string>& wanted)
{
    for (const std::string& category : split_list(field_value(info, "CATEGORY"))) {
        for (const std::string& one : wanted) {
            // An empty category matches nothing, even when wanted holds an empty text.
            if (!category.empty() && same_ignoring_case(category, one))
                return true;
        }
    }
    return false;
}

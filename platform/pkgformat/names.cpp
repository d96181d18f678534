#include "names.hpp"

namespace {

bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool valid_package_name(std::string_view name)
{
    if (name.empty() || name.size() > max_package_name || name == all_packages)
        return false;
    if (!is_alnum(name[0]))
        return false;
    for (char c : name) {
        if (!is_alnum(c) && c != '+' && c != '-' && c != '.' && c != '_')
            return false;
    }
    return true;
}

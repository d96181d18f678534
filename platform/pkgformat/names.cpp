/*
 * Checks package names against the permitted characters and length, and turns command operands
 * into a selection. The selection keeps names beside the flag for all packages, so a caller can
 * still see which ones were asked for by name.
 */
#include "names.hpp"

#include <algorithm>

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

bool package_selection::wants(const std::string& name) const
{
    return all || std::find(names.begin(), names.end(), name) != names.end();
}

package_selection select_packages(const std::vector<std::string>& operands)
{
    package_selection chosen;
    chosen.all = operands.empty();
    for (const std::string& name : operands) {
        // Operands "b all b a" give all set and the names b, a. Names are not validated here.
        if (name == all_packages)
            chosen.all = true;
        else if (std::find(chosen.names.begin(), chosen.names.end(), name) == chosen.names.end())
            chosen.names.push_back(name);
    }
    return chosen;
}

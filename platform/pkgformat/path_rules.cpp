/*
 * Splits paths at slashes and judges them by their text alone, without looking at the file system.
 */
#include "path_rules.hpp"

#include <string_view>

namespace {

// Calls visit for every component of path between slashes (empty ones
// included); stops early and returns false when visit does.
template <typename Visit>
bool each_component(std::string_view path, Visit visit)
{
    while (true) {
        size_t slash = path.find('/');
        if (!visit(path.substr(0, slash)))
            return false;
        // The test comes after the visit, so "a/" yields "a" and then an empty part, which
        // clean_relative_path refuses.
        if (slash == std::string_view::npos)
            return true;
        path = path.substr(slash + 1);
    }
}

}  // namespace

bool clean_relative_path(std::string_view path)
{
    if (path.empty())
        return false;
    return each_component(path, [](std::string_view part) {
        return !part.empty() && part != "." && part != "..";
    });
}

bool link_stays_inside(std::string_view link_path, std::string_view target)
{
    if (target.empty() || target[0] == '/')
        return false;
    // For a link at a/b/c depth starts at 2: "../../x" climbs to 0 and passes, "../../../x"
    // reaches -1 and fails, and "x/../y" fails for climbing after a descent.
    long depth = 0;
    for (char c : link_path)
        depth += (c == '/') ? 1 : 0;
    bool descending = false;
    return each_component(target, [&](std::string_view part) {
        if (part.empty() || part == ".")
            return true;
        if (part == "..") {
            --depth;
            return !descending && depth >= 0;
        }
        descending = true;
        return true;
    });
}

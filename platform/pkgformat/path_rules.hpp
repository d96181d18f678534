// Rules that keep every path of a package inside the package.
#pragma once

#include <string_view>

// A path relative to the package directory made of one or more
// components, none of them empty, "." or "..".
bool clean_relative_path(std::string_view path);

// Whether a symbolic link at link_path (relative to the package
// directory) with this target resolves inside the package.  The target
// must be relative; ".." components may only lead it, and there may be no
// more of them than the link has directories above it.  Because every
// other component descends, and each link is checked alike, no chain of
// links can climb out.
bool link_stays_inside(std::string_view link_path, std::string_view target);

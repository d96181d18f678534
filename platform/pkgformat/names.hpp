// Package names, as they appear in directories, datastream headers and
// command lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The operand that stands for every package at a location.
inline constexpr std::string_view all_packages = "all";

// Longest package name accepted anywhere.
inline constexpr std::size_t max_package_name = 64;

// A package name: 1 to 64 characters, a letter or digit first, then
// letters, digits and "+-._"; never "all".  Such a name is one path
// component and cannot be taken for an option.
bool valid_package_name(std::string_view name);

// The packages that operands ask for: every one at the location when there
// is no operand or one of them is "all", and besides the names given, each
// once in the order given, "all" left out.
struct package_selection {
    bool all = false;
    std::vector<std::string> names;

    bool wants(const std::string& name) const;
};

package_selection select_packages(const std::vector<std::string>& operands);

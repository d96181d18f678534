// Package names, as they appear in directories, datastream headers and
// command lines.
#pragma once

#include <string_view>

// The operand that stands for every package at a location.
inline constexpr std::string_view all_packages = "all";

// Longest package name accepted anywhere.
inline constexpr std::size_t max_package_name = 64;

// A package name: 1 to 64 characters, a letter or digit first, then
// letters, digits and "+-._"; never "all".  Such a name is one path
// component and cannot be taken for an option.
bool valid_package_name(std::string_view name);

// Splitting lines into white-space separated words.
#pragma once

#include <string>
#include <vector>

// Scans the first two words of a line as sscanf's "%s %s" does: returns 2
// or 1 with the words found stored (a word not found is left as it was), or
// -1 when the line holds no word.
int scan_words(const char* line, std::string& first, std::string& second);

// Every word of a text split at blanks, empty words dropped.
std::vector<std::string> split_words(const std::string& text);

// A copy of a colon-joined list with every colon turned into a space.
std::string colons_to_spaces(const std::string& list);

// The setinfo file of a set package: one member per line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The member names, in file order.  A line that is empty or begins with
// "#" is skipped; of every other line the first word names a member
// (leading blanks passed over, the rest of the line ignored).
std::vector<std::string> parse_setinfo(std::string_view text);

// The order of package versions, as a pinned minimum is judged.
#pragma once

#include <string_view>

// Compares two VERSION values: negative when a is older than b, zero when
// they are the same version, positive when a is newer.
//
// A version is a list of fields separated by "." or "-" (the two alike),
// compared left to right.  Each field is a list of runs of digits and runs
// of other bytes, compared left to right: two digit runs by their numbers
// (leading zeros do not count, no bound on length), two other runs byte by
// byte, and a digit run sorts after any other run.  Where one list ends
// first, the shorter sorts first: 1.0 < 1.0.1, 1.0 < 1.0a, 1.0 < 1.0-rc1.
// So 1.9 < 1.10, 1.01 = 1.1, 1.0-2 = 1.0.2 and 1.beta < 1.1.
int compare_versions(std::string_view a, std::string_view b);

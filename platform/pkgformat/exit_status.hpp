// The exit statuses of pkginfo, pkgtrans and pkgmake, as their manual
// pages give them.
#pragma once

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;  // a problem was reported
inline constexpr int exit_usage = 2;    // a bad option or operand

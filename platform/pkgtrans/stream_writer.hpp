// Writing packages in file-system form as one datastream.
#pragma once

#include <string>
#include <vector>

// pkgtrans -s: writes the packages named by operands from srcdir to
// dest ("-" for standard output, else a new file).  Returns the exit
// status; every failure has been reported.
int write_datastream(const std::string& srcdir, const std::string& dest,
                     const std::vector<std::string>& operands);

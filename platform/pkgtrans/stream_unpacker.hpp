// Turning a datastream back into packages in file-system form.
#pragma once

#include <string>
#include <vector>

#include "signature_check.hpp"

// pkgtrans stream destdir: unpacks the packages named by operands (all
// when none) from stream ("-" for standard input) into destdir.  Either
// every chosen package lands in destdir or none does, and only when it
// matches its pkgmap.  Set-user-ID, set-group-ID and sticky bits and
// directories writable by others are planted only with keep_privileges.
// Where policy has keys, each package must also match its signature.
// Returns the exit status; every failure has been reported.
int unpack_datastream(const std::string& stream, const std::string& destdir,
                      const std::vector<std::string>& operands, bool keep_privileges,
                      const signature_policy& policy);

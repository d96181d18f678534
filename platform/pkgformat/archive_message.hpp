// libarchive's description of its last error, never null.
#pragma once

#include <string>

struct archive;

std::string archive_message(archive* handle);

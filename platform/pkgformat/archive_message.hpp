// libarchive's description of its last error, escaped with printable()
// since it may quote names from an archive.
#pragma once

#include <string>

struct archive;

std::string archive_message(archive* handle);

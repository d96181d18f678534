#include "archive_message.hpp"

#include "diag.hpp"

#include <archive.h>

std::string archive_message(archive* handle)
{
    const char* text = handle == nullptr ? nullptr : archive_error_string(handle);
    return text != nullptr ? printable(text) : "unknown archive error";
}

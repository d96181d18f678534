/*
 * Gives a fixed text when the handle is null or has no error text.
 */
#include "archive_message.hpp"

#include <archive.h>

#include "diag.hpp"

std::string archive_message(archive* handle)
{
    const char* text = handle == nullptr ? nullptr : archive_error_string(handle);
    return text != nullptr ? printable(text) : "unknown archive error";
}

/*
 * Each deleter passes its handle to the matching libarchive function; unique_ptr does not call it
 * for null.
 */
#include "archive_handle.hpp"

#include <archive.h>
#include <archive_entry.h>

void archive_reader_free::operator()(archive* reader) const
{
    archive_read_free(reader);
}

void archive_writer_free::operator()(archive* writer) const
{
    archive_write_free(writer);
}

void archive_entry_release::operator()(archive_entry* entry) const
{
    archive_entry_free(entry);
}

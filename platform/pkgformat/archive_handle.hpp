// Owners of libarchive's handles: each is freed once, when its owner goes.
#pragma once

#include <memory>

struct archive;
struct archive_entry;

struct archive_reader_free {
    void operator()(archive* reader) const;
};
struct archive_writer_free {
    void operator()(archive* writer) const;
};
struct archive_entry_release {
    void operator()(archive_entry* entry) const;
};

// From archive_read_new, freed with archive_read_free.
using archive_reader = std::unique_ptr<archive, archive_reader_free>;

// From archive_write_new or archive_write_disk_new, freed with
// archive_write_free.
using archive_writer = std::unique_ptr<archive, archive_writer_free>;

// From archive_entry_new.
using archive_record = std::unique_ptr<archive_entry, archive_entry_release>;

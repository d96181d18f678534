/*
 * Builds package datastreams in memory: libarchive writes the cpio archives, while the header is
 * put together as plain text. Entries from the small helpers go through cpio_archive, and
 * honest_stream counts the resulting blocks of 512 bytes and joins the archives behind a matching
 * header. Header and archives both pass through pad, so each part ends on a block boundary.
 */
#include "cpio_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// libarchive's write callback; client is the string handed to archive_write_open. Returning the
// full size reports that nothing is left to write.
la_ssize_t append(archive*, void* client, const void* data, size_t size)
{
    static_cast<std::string*>(client)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

// Rounds up to whole blocks: 513 bytes become 1024, while 512 and 0 stay as they are.
void pad(std::string& bytes)
{
    bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
}

}  // namespace

cpio_entry dir_entry(const std::string& path, mode_t mode)
{
    return cpio_entry{path, S_IFDIR | mode, "", "", 0, 2};
}

cpio_entry file_entry(const std::string& path, const std::string& data, mode_t mode)
{
    return cpio_entry{path, S_IFREG | mode, data, "", 0, 1};
}

cpio_entry link_entry(const std::string& path, const std::string& target)
{
    return cpio_entry{path, S_IFLNK | 0777, "", target, 0, 1};
}

std::string test_pkginfo(const std::string& name)
{
    return "PKG=" + name + "\nNAME=Test " + name + "\nCATEGORY=test\nVERSION=1\nARCH=all\n";
}

std::vector<cpio_entry> package_entries(const std::string& name)
{
    return {dir_entry(name), file_entry(name + "/pkginfo", test_pkginfo(name)),
            file_entry(name + "/pkgmap", ": 1 0\n")};
}

std::string cpio_archive(const std::vector<cpio_entry>& entries)
{
    std::string bytes;
    archive* writer = archive_write_new();
    EXPECT_EQ(archive_write_set_format_cpio_newc(writer), ARCHIVE_OK);
    // Zero turns off libarchive's own blocking, which leaves the padding to pad.
    EXPECT_EQ(archive_write_set_bytes_per_block(writer, 0), ARCHIVE_OK);
    EXPECT_EQ(archive_write_open(writer, &bytes, nullptr, append, nullptr), ARCHIVE_OK);
    unsigned serial = 0;
    for (const cpio_entry& entry : entries) {
        archive_entry* record = archive_entry_new();
        archive_entry_set_pathname(record, entry.path.c_str());
        archive_entry_set_mode(record, entry.mode);
        archive_entry_set_mtime(record, 1700000000, 0);
        // Numbered entries get 1001, 1002 and so on. An inode given by the caller is kept, so two
        // entries can share one and form a hard link.
        archive_entry_set_ino(record, entry.inode != 0 ? entry.inode : ++serial + 1000);
        archive_entry_set_nlink(record, entry.links);
        if (S_ISLNK(entry.mode))
            archive_entry_set_symlink(record, entry.link.c_str());
        // The size is part of the newc header, so it must be set before the header is written.
        archive_entry_set_size(record, static_cast<la_int64_t>(entry.data.size()));
        EXPECT_EQ(archive_write_header(writer, record), ARCHIVE_OK) << entry.path;
        if (!entry.data.empty())
            archive_write_data(writer, entry.data.data(), entry.data.size());
        archive_entry_free(record);
    }
    // Closing writes the trailer entry, so it has to come before the padding.
    EXPECT_EQ(archive_write_close(writer), ARCHIVE_OK);
    archive_write_free(writer);
    pad(bytes);
    return bytes;
}

std::string stream_header(const std::vector<std::string>& lines)
{
    std::string header = "# PaCkAgE DaTaStReAm\n";
    for (const std::string& line : lines)
        header += line + "\n";
    header += "# end of header\n";
    pad(header);
    return header;
}

std::string honest_stream(const std::vector<std::pair<std::string, std::string>>& archives)
{
    std::vector<std::string> lines;
    std::string body;
    for (const auto& [name, bytes] : archives) {
        // The division is exact only for padded archives: 1024 bytes give "p 1 2".
        lines.push_back(name + " 1 " + std::to_string(bytes.size() / 512));
        body += bytes;
    }
    return stream_header(lines) + body;
}

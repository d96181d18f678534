// Checking a package against its own pkgmap while it is unpacked: every
// entry but the package directory, reloc/ and the files that stand
// unlisted must be listed there with the same type and mode (as
// unpacking gives them), regular files with the same size and sum, links
// with the same target, and every listed entry must arrive.  Beside
// reloc/, only information files are listed; a directory there must hold
// one of them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct archive_entry;
struct pkgmap_entry;

class manifest_check {
public:
    manifest_check(const std::string& package, bool keep_privileges);

    // Before an accepted entry is written: false with a reason in error
    // when the entry cannot belong to the package.
    bool begin_entry(archive_entry* entry, std::string& error);

    // Each block of the current entry's data, as it arrives, with the
    // total of its byte values, which the caller has already added up.
    void add_data(const void* data, std::size_t size, std::int64_t offset, std::uint64_t total);

    // After the archive's end: whether what arrived matches pkgmap.
    bool verify(std::string& error) const;

private:
    struct arrived_entry {
        std::string archive_path;
        std::string path;  // relative to the package directory
        mode_t mode = 0;
        std::uint64_t size = 0;
        std::uint64_t byte_total = 0;
        std::string target;
    };

    // What differs between an arrived entry and its pkgmap line; empty
    // when nothing does.
    std::string mismatch(const arrived_entry& arrived, const pkgmap_entry& entry) const;

    enum class data_use { none, pkgmap, payload };

    std::string package_;
    std::string prefix_;  // the package directory and a slash
    bool keep_privileges_;
    bool has_pkgmap_ = false;
    std::string pkgmap_text_;
    std::vector<arrived_entry> arrived_;
    data_use current_ = data_use::none;
};

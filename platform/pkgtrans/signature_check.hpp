// Checking a package against its signature while it is unpacked: every
// regular file is hashed as its bytes pass to disk, SHA256.sig must be
// signed by a trusted key, and the files that arrive must be exactly
// those of its checksum list, with the same SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "checksum_list.hpp"
#include "hash_pipeline.hpp"
#include "signify_format.hpp"
#include "version_pins.hpp"

struct archive_entry;

// Which keys unpacking trusts.  With none, signatures are not checked.
// The pinned minimum versions apply to every package, signed or not.
struct signature_policy {
    std::vector<public_key> keys;
    bool allow_unsigned = false;  // a package without SHA256.sig passes
    version_pins pins;

    bool checking() const { return !keys.empty(); }
};

// The keys of trusted_dir when it holds any "*.pub" file, then those of
// each path given (a key file or a directory of them).  A key that
// cannot be read is an error: unpacking must not go on unchecked.
bool load_policy(const std::string& trusted_dir, const std::vector<std::string>& paths,
                 bool allow_unsigned, signature_policy& policy, std::string& error);

class signature_check {
public:
    signature_check(const std::string& package, const signature_policy& policy);

    // Before an accepted entry is written; false with a reason in error.
    bool begin_entry(archive_entry* entry, std::string& error);

    // Each block of the current entry's data, as it arrives.
    void add_data(const void* data, std::size_t size, std::int64_t offset);

    // After the current entry is written: a file is compared with the
    // signed list as soon as the list is known.
    bool end_entry(std::string& error);

    // After the archive's end: signed, every file hashed matches, and
    // every signed file arrived.
    bool verify(std::string& error);

private:
    enum class data_use { none, signature, file };

    bool take_signature(std::string& error);
    bool check_file(const file_digest& file, std::string& error);
    bool check_finished(bool wait, std::string& error);

    std::string package_;
    const signature_policy& policy_;
    data_use current_ = data_use::none;
    std::string current_path_;  // relative to the package directory
    std::uint64_t current_size_ = 0;
    std::uint64_t hashed_ = 0;
    std::unique_ptr<hash_pipeline> hashes_;  // only while checking
    bool has_signature_ = false;
    bool list_known_ = false;  // the signature verified and its list parsed
    std::string signature_text_;
    std::map<std::string, std::string> listed_;  // path: signed digest
    std::map<std::string, bool> arrived_;        // listed paths that arrived
    std::vector<file_digest> waiting_;           // hashed before the list came
};

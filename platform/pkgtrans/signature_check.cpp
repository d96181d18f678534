/*
 * Follows one package through its archive and compares SHA-256 digests with a signed list. For
 * each entry the caller must call begin_entry, add_data for its blocks and end_entry, then verify
 * after the last. begin_entry decides in current_ whether the data is hashed, collected as
 * signature text or ignored. Digests that finish before the list is known wait in waiting_; later
 * ones go straight to check_file. Without keys no pipeline exists, current_ stays none and every
 * step passes.
 */
#include "signature_check.hpp"

#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "diag.hpp"
#include "package_signature.hpp"

namespace {

// A missing directory, or one without keys, leaves checking off.
bool load_trusted_dir(const std::string& dir, std::vector<public_key>& keys, std::string& error)
{
    struct stat status {};
    // Only a directory that does not exist is passed over; after other failures of stat the path
    // still goes to load_public_keys, so that checking is not silently left off.
    if (stat(dir.c_str(), &status) == -1 && errno == ENOENT)
        return true;
    return load_public_keys(dir, keys, error);
}

}  // namespace

bool load_policy(const std::string& trusted_dir, const std::vector<std::string>& paths,
                 bool allow_unsigned, signature_policy& policy, std::string& error)
{
    policy.allow_unsigned = allow_unsigned;
    if (!load_trusted_dir(trusted_dir, policy.keys, error))
        return false;
    for (const std::string& path : paths) {
        // A path given explicitly must add at least one key: with 2 keys before and still 2 after,
        // the path is refused.
        std::size_t before = policy.keys.size();
        if (!load_public_keys(path, policy.keys, error))
            return false;
        if (policy.keys.size() == before) {
            error = printable(path) + " holds no public key (*.pub)";
            return false;
        }
    }
    return true;
}

// The policy is kept by reference, so it must outlive this object.
signature_check::signature_check(const std::string& package, const signature_policy& policy)
    : package_(package), policy_(policy)
{
    if (policy_.checking())
        hashes_ = std::make_unique<hash_pipeline>();
}

bool signature_check::begin_entry(archive_entry* entry, std::string& error)
{
    // Reset before the early returns, so that an entry that is not hashed does not inherit the use
    // of the one before it.
    current_ = data_use::none;
    if (!policy_.checking())
        return true;
    std::string path = archive_entry_pathname(entry);
    std::string prefix = package_ + "/";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return true;
    current_path_ = path.substr(prefix.size());
    mode_t type = archive_entry_filetype(entry);
    current_size_ = static_cast<std::uint64_t>(archive_entry_size(entry));
    hashed_ = 0;
    if (current_path_ == signature_file_name) {
        if (type != AE_IFREG || current_size_ > max_signature_file) {
            error = "entry \"" + printable(path) + "\" is not a regular file of at most " +
                    std::to_string(max_signature_file) + " bytes";
            return false;
        }
        has_signature_ = true;
        current_ = data_use::signature;
        return true;
    }
    if (type == AE_IFREG) {
        current_ = data_use::file;
        hashes_->begin(current_path_);
    }
    return true;
}

void signature_check::add_data(const void* data, std::size_t size, std::int64_t offset,
                               std::shared_ptr<const void> held)
{
    if (current_ == data_use::signature) {
        // The text never grows past the limit, so this subtraction cannot wrap, even if more data
        // arrives than the entry declared.
        std::size_t room = max_signature_file - signature_text_.size();
        signature_text_.append(static_cast<const char*>(data), std::min(size, room));
        return;
    }
    if (current_ != data_use::file)
        return;
    auto at = static_cast<std::uint64_t>(offset);
    // A gap before this block is a hole that reads as zeros, and the digest must cover it: with
    // 4096 bytes hashed and a block at 8192, 4096 zeros go first.
    if (at > hashed_)
        hashes_->add_zeros(at - hashed_);
    hashes_->add(data, size, std::move(held));
    hashed_ = std::max(hashed_, at + size);
}

bool signature_check::end_entry(std::string& error)
{
    if (current_ == data_use::signature)
        return take_signature(error);
    if (current_ != data_use::file)
        return true;
    // A hole at the end brings no block of its own: for a size of 10000 and data up to 8192, 1808
    // zeros complete the digest.
    if (current_size_ > hashed_)
        hashes_->add_zeros(current_size_ - hashed_);
    hashes_->end();
    current_ = data_use::none;
    return check_finished(false, error);
}

// The digests finished so far are checked once the list is known, and
// kept until then.
bool signature_check::check_finished(bool wait, std::string& error)
{
    for (file_digest& file : hashes_->take(wait)) {
        if (!list_known_)
            waiting_.push_back(std::move(file));
        else if (!check_file(file, error))
            return false;
    }
    return true;
}

bool signature_check::take_signature(std::string& error)
{
    current_ = data_use::none;
    signed_list list;
    std::vector<checksum_line> lines;
    if (!parse_signature_file(signature_text_, list, error) ||
        !verify_signed_list(list, policy_.keys, lines, error))
        return false;
    if (lines.empty()) {
        error = std::string(signature_file_name) + " signs no file";
        return false;
    }
    // Must be set before check_finished below, which would otherwise put the digests back into
    // waiting_.
    list_known_ = true;
    for (const checksum_line& line : lines) {
        listed_[line.path] = line.digest;
        arrived_[line.path] = false;
    }
    for (const file_digest& file : waiting_) {
        if (!check_file(file, error))
            return false;
    }
    waiting_.clear();
    // What came before the signature, pkginfo and pkgmap in a stream of
    // ours, is checked now, before any payload is written.
    return check_finished(true, error);
}

bool signature_check::check_file(const file_digest& file, std::string& error)
{
    const std::string& path = file.path;
    const std::string& digest = file.digest;
    std::string shown = "\"" + printable(package_ + "/" + path) + "\"";
    // An empty digest means that hashing failed, and is told apart here from a real difference.
    if (digest.empty()) {
        error = "cannot compute the SHA-256 of " + shown;
        return false;
    }
    auto listed = listed_.find(path);
    if (listed == listed_.end()) {
        error = "file " + shown + " is not in the signed checksum list";
        return false;
    }
    if (listed->second != digest) {
        error = "file " + shown + " differs from what the signature covers: SHA-256 " + digest +
                ", signed " + listed->second;
        return false;
    }
    // Set only after the digest has matched, so true means both arrived and correct.
    arrived_[path] = true;
    return true;
}

bool signature_check::verify(std::string& error)
{
    if (!policy_.checking())
        return true;
    if (!has_signature_) {
        // This excuses only a package without a signature file; one whose signature is bad has
        // already failed in end_entry.
        if (policy_.allow_unsigned)
            return true;
        error = std::string("it is not signed: it holds no ") + signature_file_name;
        return false;
    }
    // Digests still in the pipeline are waited for first; otherwise the files hashed last would be
    // taken for missing.
    if (!check_finished(true, error))
        return false;
    for (const auto& [path, arrived] : arrived_) {
        if (!arrived) {
            error = "the signed file \"" + printable(package_ + "/" + path) + "\" is missing";
            return false;
        }
    }
    return true;
}

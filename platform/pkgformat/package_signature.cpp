/*
 * Loads signify keys, and makes, reads and checks the signature file of a package directory.
 * Signing hashes the package's regular files into a checksum list, signs the text of that list,
 * and puts both in the signature file by way of a rename. Checking goes the other way:
 * parse_signature_file splits the file into signature and message, and verify_signed_list finds
 * the key by its number, verifies the message and only then parses it into lines. Comparing those
 * lines with the files themselves is left to the caller. Failures are reported as false with a
 * reason in error.
 */
#include "package_signature.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "diag.hpp"
#include "file_io.hpp"
#include "sys/unique_fd.hpp"
#include "sys/whole_write.hpp"
#include "tree_scan.hpp"

namespace {

constexpr std::size_t hash_buffer = 256 * 1024;

// Key files are the administrator's, and may be symbolic links.
bool read_key_file(int dir_fd, const std::string& path, std::string& text, std::string& error)
{
    // O_NONBLOCK keeps a FIFO at this path from blocking the open; the check for a regular file
    // below then refuses it.
    sys::unique_fd fd(openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!fd.valid() || fstat(fd.get(), &status) == -1) {
        error = printable(path) + ": " + errno_text();
        return false;
    }
    if (!S_ISREG(status.st_mode) || static_cast<std::size_t>(status.st_size) > max_key_file) {
        error = printable(path) + " is not a regular file of at most " +
                std::to_string(max_key_file) + " bytes";
        return false;
    }
    // Room for one byte beyond the limit, so a file that grew after fstat is noticed instead of
    // being cut short.
    text.assign(max_key_file + 1, '\0');
    std::size_t got = 0;
    if (!read_full(fd.get(), text.data(), text.size(), got) || got > max_key_file) {
        error = printable(path) + ": cannot be read whole";
        return false;
    }
    text.resize(got);
    return true;
}

// Opens path relative to dir_fd, while shown is the fuller name for messages about a key that does
// not parse. The key is appended only when it parsed.
bool load_key(int dir_fd, const std::string& path, const std::string& shown,
              std::vector<public_key>& keys, std::string& error)
{
    std::string text;
    public_key key;
    if (!read_key_file(dir_fd, path, text, error))
        return false;
    if (!parse_public_key(text, key, error)) {
        error = printable(shown) + " is not a public key: " + error;
        return false;
    }
    keys.push_back(key);
    return true;
}

bool public_key_name(const std::string& name)
{
    // "site.pub" passes; ".pub" alone, hidden files and other endings do not, so a key directory
    // may hold other files as well.
    return name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".pub") == 0;
}

bool load_key_directory(sys::unique_fd dir_fd, const std::string& path,
                        std::vector<public_key>& keys, std::string& error)
{
    int fd = dir_fd.get();
    // read_names takes over the descriptor it is given, so it gets a duplicate, and dir_fd stays
    // open for opening the keys by name.
    sys::unique_fd listing(dup(fd));
    std::vector<std::string> names;
    if (!listing.valid() || !read_names(std::move(listing), names)) {
        error = printable(path) + ": " + errno_text();
        return false;
    }
    for (const std::string& name : names) {
        // One bad key file fails the whole load, though keys read before it stay in keys.
        if (public_key_name(name) && !load_key(fd, name, path + "/" + name, keys, error))
            return false;
    }
    return true;
}

bool hash_file(int package_fd, const std::string& path, std::string& digest, std::string& error)
{
    sys::unique_fd fd(openat(package_fd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        error = printable(path) + ": " + errno_text();
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[hash_buffer]);
    sha256_stream hash;
    std::size_t got = 0;
    do {
        if (!read_full(fd.get(), buffer.get(), hash_buffer, got)) {
            error = printable(path) + ": " + errno_text();
            return false;
        }
        // read_full returns less than a full buffer only at the end of the file, which ends the
        // loop. A file of exactly 256 KiB takes a second round that adds nothing.
        hash.add(buffer.get(), got);
    } while (got == hash_buffer);
    digest = hash.finish();
    if (digest.empty()) {
        error = printable(path) + ": cannot compute its SHA-256";
        return false;
    }
    return true;
}

bool list_package_files(int package_fd, std::vector<checksum_line>& lines, std::string& error)
{
    std::vector<tree_entry> entries;
    if (!scan_tree(package_fd, entries, error))
        return false;
    for (const tree_entry& entry : entries) {
        // The signature file cannot list its own digest, since writing the digest into it would
        // change it. Directories, links and other special files get no line either.
        if (!S_ISREG(entry.mode) || entry.path == signature_file_name)
            continue;
        checksum_line line{entry.path, {}};
        if (!hash_file(package_fd, entry.path, line.digest, error))
            return false;
        lines.push_back(std::move(line));
    }
    return true;
}

// Writes the new signature file beside the old and renames it over.
bool replace_signature_file(int package_fd, const std::string& text, std::string& error)
{
    std::string temporary = std::string(".") + signature_file_name + ".new";
    // Removes what an interrupted run may have left, as O_EXCL would otherwise make the open fail.
    unlinkat(package_fd, temporary.c_str(), 0);
    sys::unique_fd fd(openat(package_fd, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // Each step runs only if the one before succeeded, so the rename comes last and the old
    // signature file stays in place until the new one is fully written and closed. fchmod sets the
    // mode whatever the umask took away at creation.
    bool ok = fd.valid() && fchmod(fd.get(), 0644) == 0 &&
              sys::write_whole(fd.get(), text.data(), text.size()) && fd.close() &&
              renameat(package_fd, temporary.c_str(), package_fd, signature_file_name) == 0;
    if (!ok) {
        // The error text is taken before unlinkat, which may change errno.
        error = std::string(signature_file_name) + ": " + errno_text();
        unlinkat(package_fd, temporary.c_str(), 0);
    }
    return ok;
}

}  // namespace

bool load_public_keys(const std::string& path, std::vector<public_key>& keys, std::string& error)
{
    sys::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!fd.valid() || fstat(fd.get(), &status) == -1) {
        error = printable(path) + ": " + errno_text();
        return false;
    }
    // A directory supplies all its ".pub" files, anything else is read as a single key. The type
    // comes from the open descriptor, which is then handed on for the directory case.
    if (S_ISDIR(status.st_mode))
        return load_key_directory(std::move(fd), path, keys, error);
    return load_key(AT_FDCWD, path, path, keys, error);
}

bool load_secret_key(const std::string& path, secret_key& key, std::string& error)
{
    std::string text;
    if (!read_key_file(AT_FDCWD, path, text, error))
        return false;
    bool ok = parse_secret_key(text, key, error);
    if (!ok)
        error = printable(path) + " is not a usable secret key: " + error;
    std::fill(text.begin(), text.end(), '\0');
    return ok;
}

std::string signature_comment(const std::string& secret_path)
{
    // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole name is kept.
    // "keys/site.sec" becomes "verify with site.pub", and a file called "site" also gives
    // "site.pub".
    std::string name = secret_path.substr(secret_path.find_last_of('/') + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".sec") == 0)
        name.replace(name.size() - 4, 4, ".pub");
    else
        name += ".pub";
    // One line of text, whatever the file is called.
    return ("verify with " + printable(name)).substr(0, max_comment);
}

bool parse_signature_file(std::string_view text, signed_list& list, std::string& error)
{
    if (!parse_signed_message(text, list.sig, list.message, error)) {
        error = std::string(signature_file_name) + " is not a signify signature: " + error;
        return false;
    }
    return true;
}

bool verify_signed_list(const signed_list& list, const std::vector<public_key>& keys,
                        std::vector<checksum_line>& lines, std::string& error)
{
    std::string number = key_number_text(list.sig.number);
    // The number only selects which key to try; whether that key made the signature is decided by
    // verify_message. If several keys share a number, the first is used.
    auto key = std::find_if(keys.begin(), keys.end(),
                            [&](const public_key& k) { return k.number == list.sig.number; });
    if (key == keys.end()) {
        error = "it is signed by key " + number + ", which is not a trusted key";
        return false;
    }
    if (!verify_message(*key, list.sig, list.message)) {
        error = "its signature does not verify with key " + number;
        return false;
    }
    // The list is parsed only after its signature has verified, so lines gets nothing from a
    // message that failed.
    return parse_checksum_list(list.message, lines, error);
}

bool read_signature_key(int package_fd, bool& is_signed, key_number& number, std::string& error)
{
    struct stat status {};
    is_signed = false;
    if (fstatat(package_fd, signature_file_name, &status, AT_SYMLINK_NOFOLLOW) == -1) {
        // A package without a signature file is no error: the result is true with is_signed false,
        // and number is left untouched. For any other outcome of fstatat the caller must look at
        // the result first.
        if (errno == ENOENT)
            return true;
        error = std::string(signature_file_name) + ": " + errno_text();
        return false;
    }
    is_signed = true;
    if (!S_ISREG(status.st_mode)) {
        error = std::string(signature_file_name) + " is not a regular file of at most " +
                std::to_string(max_signature_file) + " bytes";
        return false;
    }
    std::string text;
    signed_list list;
    if (!read_small_file(package_fd, signature_file_name, max_signature_file, text, error) ||
        !parse_signature_file(text, list, error))
        return false;
    // This is the number that the file states. The signature is not verified here, which would
    // need the key itself.
    number = list.sig.number;
    return true;
}

checksum_line text_checksum(const std::string& path, std::string_view text)
{
    sha256_stream hash;
    hash.add(text.data(), text.size());
    // When hashing fails the digest is empty, which write_signature refuses.
    return {path, hash.finish()};
}

bool sign_package(int package_fd, const secret_key& key, std::string_view comment,
                  std::string& error)
{
    std::vector<checksum_line> lines;
    return list_package_files(package_fd, lines, error) &&
           write_signature(package_fd, lines, key, comment, error);
}

bool write_signature(int package_fd, const std::vector<checksum_line>& lines, const secret_key& key,
                     std::string_view comment, std::string& error)
{
    // An empty digest marks a file whose hashing failed. It must be caught before signing, because
    // parse_checksum_list would refuse such a line.
    for (const checksum_line& line : lines) {
        if (line.digest.empty()) {
            error = printable(line.path) + ": cannot compute its SHA-256";
            return false;
        }
    }
    std::string message = format_checksum_list(lines);
    // The same limit as for readers, so no list is signed that they would find too large.
    if (message.size() > max_checksum_list) {
        error = "its checksum list would be larger than " + std::to_string(max_checksum_list) +
                " bytes";
        return false;
    }
    // The signature covers the exact bytes of message, so the same string goes into the file
    // without being formatted again.
    signature sig = sign_message(key, message);
    return replace_signature_file(package_fd, format_signed_message(sig, comment, message), error);
}

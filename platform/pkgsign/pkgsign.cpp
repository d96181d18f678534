// pkgsign: signs packages in file-system form with an Ed25519 key in
// signify's format, and makes such key pairs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "diag.hpp"
#include "exit_status.hpp"
#include "file_io.hpp"
#include "names.hpp"
#include "package_signature.hpp"
#include "program_info.hpp"
#include "spool_dir.hpp"
#include "sys/unique_fd.hpp"
#include "sys/whole_write.hpp"

namespace {

constexpr char usage_text[] =
    "usage: pkgsign -G -p public-key -s secret-key [-c comment] | "
    "pkgsign -s secret-key [-c comment] spooldir [pkg ...]";

constexpr char option_lines[] =
    "  -G             makes a new key pair: -p and -s name its two files\n"
    "  -p public-key  where -G writes the public key\n"
    "  -s secret-key  the secret key: written by -G, read when signing\n"
    "  -c comment     the comment line of the files written\n";

// Collected by main from the options, then handed to either generate or sign. The flag has_comment
// tells an empty comment given with -c from no -c at all, where each of the two picks its own
// default.
struct settings {
    bool generate = false;
    std::string public_path;
    std::string secret_path;
    std::string comment;
    bool has_comment = false;
};

// Returns the exit status so that main can report and leave in one statement.
int usage(const std::string& problem)
{
    diag(problem + "; " + usage_text);
    return exit_usage;
}

bool one_line(const std::string& text)
{
    // An empty text passes, which main relies on: it checks the comment even when -c was not
    // given.
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return false;
    }
    return text.size() <= max_comment;
}

// A key file that must not exist yet, with its mode from the start.
bool write_new_file(const std::string& path, const std::string& text, mode_t mode)
{
    // O_EXCL makes the open fail if anything already has this name, so an existing key is never
    // overwritten, even one that appeared after generate looked.
    sys::unique_fd fd(
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) {
        diag(printable(path) + ": " + errno_text());
        return false;
    }
    // The mode given to open is cut down by the umask: with umask 077 a public key asked for as
    // 0644 would become 0600. fchmod sets it exactly. The result of close counts too, since a
    // write error may show up only there.
    if (fchmod(fd.get(), mode) == -1 || !sys::write_whole(fd.get(), text.data(), text.size()) ||
        !fd.close()) {
        diag(printable(path) + ": " + errno_text());
        // Removes the incomplete file, which is known to be the one created above. It follows the
        // message because unlink may change errno.
        unlink(path.c_str());
        return false;
    }
    return true;
}

int generate(const settings& chosen)
{
    struct stat status {};
    // Looks at both names before writing either, so that the usual refusal comes before any key is
    // made. lstat also finds a symbolic link whose target is missing.
    for (const std::string& path : {chosen.public_path, chosen.secret_path}) {
        if (lstat(path.c_str(), &status) == 0) {
            diag(printable(path) + " already exists");
            return exit_failure;
        }
    }
    public_key pub;
    secret_key sec;
    make_key_pair(pub, sec);
    std::string comment = chosen.has_comment ? chosen.comment : "pkgsign";
    // The secret key goes first and is readable by its owner alone from the moment it is created.
    if (!write_new_file(chosen.secret_path, format_secret_key(sec, comment + " secret key"), 0600))
        return exit_failure;
    if (!write_new_file(chosen.public_path, format_public_key(pub, comment + " public key"),
                        0644)) {
        // Without its public half the secret key is of no use here, so it is removed and the same
        // command can be run again.
        unlink(chosen.secret_path.c_str());
        return exit_failure;
    }
    std::printf("key number %s\n", key_number_text(pub.number).c_str());
    return exit_success;
}

bool sign_one(int spool_fd, const std::string& spool, const std::string& name,
              const secret_key& key, const std::string& comment)
{
    if (find_package(spool_fd, name) != package_lookup::found) {
        diag("no package " + printable(name) + " in " + printable(spool));
        return false;
    }
    // Opened relative to the spool directory already held, so the spool's path is not looked up
    // again. O_NOFOLLOW refuses a package name that is a symbolic link.
    sys::unique_fd package_fd(
        openat(spool_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::string error;
    if (!package_fd.valid())
        error = errno_text();
    // On failure, error holds either the reason the open failed or the one sign_package gave, so a
    // single message below serves both.
    if (package_fd.valid() && sign_package(package_fd.get(), key, comment, error))
        return true;
    diag("package " + printable(name) + ": " + error);
    return false;
}

int sign(const settings& chosen, const std::string& spool, const std::vector<std::string>& operands)
{
    secret_key key;
    std::string error;
    // The key is loaded once, before the spool is opened, and then used for each package.
    if (!load_secret_key(chosen.secret_path, key, error)) {
        diag(error);
        return exit_failure;
    }
    sys::unique_fd spool_fd(open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!spool_fd.valid()) {
        diag(printable(spool) + ": " + errno_text());
        return exit_failure;
    }
    package_selection wanted = select_packages(operands);
    std::vector<std::string> names;
    if (wanted.all && !list_packages(spool_fd.get(), names, error)) {
        diag(printable(spool) + ": " + error);
        return exit_failure;
    }
    // Names given as operands join those listed from the spool, so the loop below handles both
    // cases alike.
    names.insert(names.end(), wanted.names.begin(), wanted.names.end());
    if (names.empty()) {
        diag("no packages in " + printable(spool));
        return exit_failure;
    }
    std::string comment = chosen.has_comment ? chosen.comment
                                             : signature_comment(chosen.secret_path);
    bool ok = true;
    // sign_one stands to the left of && so that it runs even after a failure. If the second of
    // three packages fails, the third is still signed and the exit status reports failure.
    for (const std::string& name : names)
        ok = sign_one(spool_fd.get(), spool, name, key, comment) && ok;
    return ok ? exit_success : exit_failure;
}

}  // namespace

int main(int argc, char** argv)
{
    diag_set_program("pkgsign");
    opterr = 0;
    settings chosen;
    int option;
    while ((option = getopt_long(argc, argv, "+:Gc:p:s:V", standard_options, nullptr)) != -1) {
        switch (option) {
        case 'V':
            return show_version("pkgsign");
        case option_help:
            return show_help(usage_text, option_lines);
        case 'G':
            chosen.generate = true;
            break;
        case 'c':
            chosen.comment = optarg;
            chosen.has_comment = true;
            break;
        case 'p':
            chosen.public_path = optarg;
            break;
        case 's':
            chosen.secret_path = optarg;
            break;
        case ':':
            return usage(std::string("option -") + static_cast<char>(optopt) + " needs a value");
        default:
            return usage("unknown option " + refused_option(argv));
        }
    }
    if (!one_line(chosen.comment))
        return usage("-c takes one line of at most 1023 characters");
    if (chosen.secret_path.empty())
        return usage("-s is needed");
    // Needed by both paths below: generate makes keys and sign loads one.
    if (!crypto_start()) {
        diag("libsodium cannot start");
        return exit_failure;
    }
    std::vector<std::string> operands(argv + optind, argv + argc);
    if (chosen.generate) {
        if (chosen.public_path.empty() || !operands.empty())
            return usage("-G takes -p and -s and no operands");
        return generate(chosen);
    }
    if (!chosen.public_path.empty())
        return usage("-p applies only to -G");
    if (operands.empty())
        return usage("a spool directory is needed");
    // The first operand is the spool and the rest are package names: "spool a b" leaves a and b
    // for select_packages.
    std::string spool = operands.front();
    operands.erase(operands.begin());
    return sign(chosen, spool, operands);
}

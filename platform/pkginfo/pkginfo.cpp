// pkginfo: lists the packages of a directory of packages in file-system
// form or of a package datastream file, one line per package, or every
// field of each package's pkginfo file with -l, and whether the package is
// signed and by which key.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive_message.hpp"
#include "diag.hpp"
#include "exit_status.hpp"
#include "file_io.hpp"
#include "layout.hpp"
#include "names.hpp"
#include "package_signature.hpp"
#include "pkginfo_file.hpp"
#include "program_info.hpp"
#include "spool_dir.hpp"
#include "stream_input.hpp"
#include "sys/unique_fd.hpp"

namespace {

// Shown by help and appended to each complaint about the options.
constexpr char usage_text[] = "usage: pkginfo [-l] [-c categories] [-d location] [pkg ...]";

std::string option_lines()
{
    return std::string("  -c categories  only packages of these categories (comma-separated)\n") +
           "  -d location    the directory or datastream file to list (" + layout::spool_dir +
           ")\n" + "  -l             every field of each package's pkginfo\n";
}

// The defaults hold when no option is given: short form, the spool directory, and an empty
// category list, which means no filtering.
struct settings {
    bool long_form = false;
    std::vector<std::string> categories;
    std::string location = layout::spool_dir;
};

// Filled from a directory or from a datastream alike, so the printing code need not know which.
// The short form does not print signer.
struct listed_package {
    std::string name;  // instance: the directory or header name
    pkginfo_fields info;
    std::string signer;  // "key <number>", "no", or a word on a bad signature file
};

// Problems are collected rather than printed at once, so that one bad package does not stop the
// others; any entry here makes the exit status a failure.
struct listing {
    std::vector<listed_package> packages;
    std::vector<std::string> problems;  // shown after the listing
};

// What the long form shows of a signature file's key.
std::string signer_text(bool is_signed, const key_number& number)
{
    return is_signed ? "key " + key_number_text(number) : "no";
}

// The signature file of the package name below dir_fd; a problem with it
// is noted, and the listing goes on.
void read_signer(int dir_fd, listed_package& package, listing& result)
{
    std::string error;
    bool is_signed = false;
    key_number number{};
    sys::unique_fd package_fd(
        openat(dir_fd, package.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The reason is taken from errno right after the failed open, before another call can change
    // it. When the open succeeds, read_signature_key supplies the reason instead.
    if (!package_fd.valid())
        error = errno_text();
    if (package_fd.valid() && read_signature_key(package_fd.get(), is_signed, number, error)) {
        package.signer = signer_text(is_signed, number);
        return;
    }
    package.signer = "bad signature file";
    result.problems.push_back("package " + package.name + ": " + error);
}

bool parse_settings(int argc, char** argv, settings& chosen)
{
    // Silences getopt's own messages, since the ones below are printed through diag.
    opterr = 0;
    int option;
    // The leading "+" ends the options at the first package name, so what follows it is left for
    // main. The ":" after it makes a missing value come back as ':' rather than '?', which allows
    // a message of its own.
    while ((option = getopt_long(argc, argv, "+:c:d:lV", standard_options, nullptr)) != -1) {
        std::string bad;
        switch (option) {
        case 'c':
            for (const std::string& category : split_list(optarg)) {
                // The loop runs on after an empty category, but bad is then set and the settings
                // are given up below.
                if (category.empty())
                    bad = "-c takes a comma-separated list of categories";
                chosen.categories.push_back(category);
            }
            break;
        case 'd':
            chosen.location = optarg;
            break;
        case 'l':
            chosen.long_form = true;
            break;
        case 'V':
            // Acts as soon as it is met: an earlier bad option is still refused, a later one is
            // not looked at.
            std::exit(show_version("pkginfo"));
        case option_help:
            std::exit(show_help(usage_text, option_lines()));
        case ':':
            bad = std::string("option -") + static_cast<char>(optopt) + " needs a value";
            break;
        default:
            bad = "unknown option " + refused_option(argv);
            break;
        }
        // Tested after each option, so the first mistake is the one reported.
        if (!bad.empty()) {
            diag(bad + "; " + usage_text);
            return false;
        }
    }
    // An explicit empty value replaces the default and would otherwise reach open as an empty
    // path.
    if (chosen.location.empty()) {
        diag(std::string("-d takes a location; ") + usage_text);
        return false;
    }
    return true;
}

std::string not_found(const std::string& name, const std::string& location)
{
    return "no package " + printable(name) + " in " + printable(location);
}

// Gathers the names to look at, then reads each package by itself; whatever goes wrong is added to
// the problems and the loop goes on.
void from_directory(int dir_fd, const settings& chosen, const package_selection& wanted,
                    listing& result)
{
    std::vector<std::string> names;
    std::string error;
    // A failed listing is noted without giving up, and the names gathered so far are still gone
    // through.
    if (wanted.all && !list_packages(dir_fd, names, error))
        result.problems.push_back(printable(chosen.location) + ": " + error);
    for (const std::string& name : wanted.names) {
        // The search covers names added by earlier rounds too, so a package named twice on the
        // command line is listed once.
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    for (const std::string& name : names) {
        // Judged before the name is used as a path below dir_fd. A name that passes is put into
        // later messages without printable.
        if (!valid_package_name(name)) {
            result.problems.push_back(not_found(name, chosen.location));
            continue;
        }
        package_lookup lookup = find_package(dir_fd, name);
        if (lookup != package_lookup::found) {
            result.problems.push_back(lookup == package_lookup::missing
                                          ? not_found(name, chosen.location)
                                          : name + " in " + printable(chosen.location) +
                                                " is not a package in file-system form");
            continue;
        }
        listed_package package{name, {}, {}};
        if (!read_package_info(dir_fd, name, package.info, error)) {
            result.problems.push_back("package " + name + ": " + error);
            continue;
        }
        // The signature file is opened only for the long form, the one that shows it. A bad one
        // costs a note in the problems, and the package is listed all the same.
        if (chosen.long_form)
            read_signer(dir_fd, package, result);
        result.packages.push_back(package);
    }
}

// Reads the whole data of the entry the reader stands at; it must run before the next header is
// read, as that moves the reader past the data.
bool read_entry_text(archive* reader, archive_entry* entry, const char* what, std::size_t limit,
                     std::string& text, std::string& error)
{
    // The size comes from the archive, so it is held against limit before text is resized to it.
    if (archive_entry_filetype(entry) != AE_IFREG ||
        archive_entry_size(entry) > static_cast<la_int64_t>(limit)) {
        error = std::string(what) + " is not a regular file of at most " + std::to_string(limit) +
                " bytes";
        return false;
    }
    text.resize(static_cast<std::size_t>(archive_entry_size(entry)));
    la_ssize_t got = archive_read_data(reader, text.data(), text.size());
    // A negative count is an error of the reader, with its own message. A count below the size
    // means that the data ended early, and text is then not to be used.
    if (got < 0 || static_cast<std::size_t>(got) != text.size()) {
        error = got < 0 ? archive_message(reader) : std::string(what) + " is cut short";
        return false;
    }
    return true;
}

// Errors of parsing get the prefix "bad pkginfo file", while those of reading pass through as they
// are, since they name the file or come from the reader.
bool stream_pkginfo(archive* reader, archive_entry* entry, pkginfo_fields& info, std::string& error)
{
    std::string text;
    if (!read_entry_text(reader, entry, "pkginfo", max_control_file, text, error))
        return false;
    if (!parse_pkginfo(text, info, error)) {
        error = "bad pkginfo file: " + error;
        return false;
    }
    return true;
}

// The signer text only says which key number the file names; nothing here compares the package
// with its digests.
bool stream_signer(archive* reader, archive_entry* entry, listed_package& found, std::string& error)
{
    std::string text;
    signed_list list;
    found.signer = "bad signature file";
    if (!read_entry_text(reader, entry, signature_file_name, max_signature_file, text, error) ||
        !parse_signature_file(text, list, error))
        return false;
    found.signer = signer_text(true, list.sig.number);
    return true;
}

// The control files that lead a package's archive, up to its first
// other entry.
bool control_entry(const std::string& path, const std::string& name)
{
    return path == name || path == name + "/pkginfo" || path == name + "/pkgmap" ||
           path == name + "/setinfo" || path == name + "/" + signature_file_name;
}

// Finds "<name>/pkginfo" in the package's archive and parses it; for the
// long form also "<name>/SHA256.sig" among the control files.
bool stream_package_info(archive* reader, const std::string& name, bool long_form,
                         listed_package& found, std::string& error)
{
    archive_entry* entry = nullptr;
    bool has_info = false;
    int status;
    // Stands unless a signature file turns up among the entries that are read.
    found.signer = "no";
    // Any status other than ARCHIVE_OK ends the loop, a warning included, and a warning is then
    // reported as a bad archive.
    while ((status = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
        const char* raw = archive_entry_pathname(entry);
        // The path can come back null, from which a string must not be built; as an empty path it
        // matches none of the names below.
        std::string path = raw == nullptr ? "" : raw;
        if (path == name + "/pkginfo") {
            if (!stream_pkginfo(reader, entry, found.info, error))
                return false;
            has_info = true;
        } else if (long_form && path == name + "/" + signature_file_name) {
            // Unlike in read_signer, a bad signature file fails the package here: it is reported
            // and not listed.
            if (!stream_signer(reader, entry, found, error))
                return false;
        }
        // The short form stops right at pkginfo. The long form reads on, as the signature may
        // follow it: after "foo/pkginfo", "foo/pkgmap" goes on and "foo/reloc" ends the search.
        // Stopping there spares reading the payload.
        if (has_info && (!long_form || !control_entry(path, name)))
            return true;
    }
    // An archive of control files alone ends before another entry can stop the loop, which is no
    // error once pkginfo was seen.
    if (status == ARCHIVE_EOF && has_info)
        return true;
    error = status == ARCHIVE_EOF ? "its archive holds no pkginfo file"
                                  : "bad archive: " + archive_message(reader);
    return false;
}

// Returns false so that a caller can report and give up in one statement.
bool stream_failed(const settings& chosen, const std::string& error)
{
    diag(printable(chosen.location) + ": " + error);
    return false;
}

// False when the datastream itself is unusable; problems of one package
// are noted and the others still listed.
bool from_stream(int fd, const settings& chosen, const package_selection& wanted, listing& result)
{
    stream_input input(fd);
    std::string error;
    if (!input.read_header(error))
        return stream_failed(chosen, error);
    const std::vector<stream_package>& packages = input.packages();
    // The header names the packages, so missing ones are noted before an archive is opened.
    for (const std::string& name : wanted.names) {
        bool present = std::any_of(packages.begin(), packages.end(),
                                   [&](const stream_package& p) { return p.name == name; });
        if (!present)
            result.problems.push_back(not_found(name, chosen.location));
    }
    for (const stream_package& package : packages) {
        if (!wanted.wants(package.name)) {
            // Packages follow one another in the stream, so an unwanted one must still be passed
            // over to reach the next.
            if (!input.skip_package(error))
                return stream_failed(chosen, error);
            continue;
        }
        archive_reader reader = input.open_package(error);
        if (reader == nullptr)
            return stream_failed(chosen, error);
        listed_package found{package.name, {}, {}};
        std::string problem;
        bool ok = stream_package_info(reader.get(), package.name, chosen.long_form, found, problem);
        problem = input.package_problem(problem);
        // stream_package_info usually stops early, so the rest of the package is given up here
        // before the next is opened. On a truncated stream the whole run fails, and the packages
        // already gathered are not printed.
        if (!input.abandon_package(std::move(reader), error) || input.truncated())
            return stream_failed(chosen, input.truncated() ? "the datastream is truncated" : error);
        if (ok)
            result.packages.push_back(found);
        else
            result.problems.push_back("package " + package.name + ": " + problem);
    }
    return true;
}

// A directory of packages or a datastream; false (reported) when the
// location cannot be read at all.
bool read_location(const settings& chosen, const package_selection& wanted, listing& result)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the location is a FIFO, which is
    // turned away by its type below.
    sys::unique_fd fd(open(chosen.location.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!fd.valid() || fstat(fd.get(), &status) == -1) {
        diag(printable(chosen.location) + ": " + errno_text());
        return false;
    }
    // Counts as read even if every package in it had a problem; the problems decide the exit
    // status in main.
    if (S_ISDIR(status.st_mode)) {
        from_directory(fd.get(), chosen, wanted, result);
        return true;
    }
    if (!S_ISREG(status.st_mode) && !S_ISCHR(status.st_mode)) {
        diag(printable(chosen.location) + " is neither a directory of packages nor a datastream");
        return false;
    }
    // The flag was meant for the open alone. Left on, a read from a character device could fail
    // with EAGAIN instead of waiting for data.
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags == -1 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
        diag(printable(chosen.location) + ": " + errno_text());
        return false;
    }
    return from_stream(fd.get(), chosen, wanted, result);
}

// Text wider than the column is returned whole; without the test the unsigned subtraction would
// wrap to a huge count.
std::string padded(const std::string& text, std::size_t width)
{
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

void print_short(const std::vector<listed_package>& packages)
{
    // Least widths, which the longest entry can raise: a name of 20 bytes pads every name to 20. A
    // first pass is needed because the widths must be known before the first line is printed.
    std::size_t category_width = 11;
    std::size_t name_width = 14;
    for (const listed_package& package : packages) {
        category_width = std::max(category_width, first_category(package.info).size());
        name_width = std::max(name_width, package.name.size());
    }
    for (const listed_package& package : packages) {
        std::string line = padded(first_category(package.info), category_width) + " " +
                           padded(package.name, name_width) + " " +
                           field_value(package.info, "NAME") + "\n";
        std::fputs(line.c_str(), stdout);
    }
}

void print_long(const std::vector<listed_package>& packages)
{
    bool first = true;
    for (const listed_package& package : packages) {
        // The blank line goes before each package but the first, so none trails the listing.
        if (!first)
            std::fputs("\n", stdout);
        first = false;
        // Keys are set flush right in ten columns: "NAME" gets six blanks before it. A longer key
        // is not cut, it only shifts its line.
        std::printf("%10s:  %s\n", "PKGINST", package.name.c_str());
        for (const auto& [key, value] : package.info.fields)
            std::printf("%10s:  %s\n", key.c_str(), value.c_str());
        std::printf("%10s:  %s\n", "SIGNED", package.signer.c_str());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    diag_set_program("pkginfo");
    settings chosen;
    if (!parse_settings(argc, argv, chosen))
        return exit_usage;
    // getopt has left optind at the first package name.
    package_selection wanted = select_packages(
        std::vector<std::string>(argv + optind, argv + argc));
    listing result;
    if (!read_location(chosen, wanted, result))
        return exit_failure;

    std::vector<listed_package>& packages = result.packages;
    // Categories stand in the pkginfo files, so the filter can run only once the packages are
    // read. A package dropped here leaves no problem behind unless the list ends up empty.
    if (!chosen.categories.empty()) {
        std::erase_if(packages, [&](const listed_package& package) {
            return !in_categories(package.info, chosen.categories);
        });
        if (packages.empty())
            result.problems.push_back("no package in the categories given");
    }
    // Order by name replaces that of the directory, the command line or the datastream.
    std::sort(packages.begin(), packages.end(),
              [](const listed_package& a, const listed_package& b) { return a.name < b.name; });
    if (chosen.long_form)
        print_long(packages);
    else
        print_short(packages);
    // Output is buffered, so a full disk may show only at the flush; ferror also catches a failure
    // of an earlier write. Flushing here puts the listing out ahead of the problems.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        diag("write error: " + errno_text());
        return exit_failure;
    }
    for (const std::string& problem : result.problems)
        diag(problem);
    return result.problems.empty() ? exit_success : exit_failure;
}

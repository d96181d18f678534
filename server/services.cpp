#include "services.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child.hpp"
#include "confinement.hpp"
#include "dialogue.hpp"
#include "layout.hpp"
#include "log.hpp"
#include "messages.hpp"
#include "options.hpp"
#include "reply_lines.hpp"
#include "settings.hpp"
#include "sources.hpp"
#include "sys/spawn.hpp"
#include "sys/unique_fd.hpp"
#include "words.hpp"

namespace {

struct location {
    std::string host;
    std::string path;
};

location parsed_option(int index, format_check::checked_message<> error, int status)
{
    location parsed;
    if (parse_location(opt_get(index), parsed.host, parsed.path) != RC_OK) {
        log_line(msg_text(error).c_str());
        terminate(status);
    }
    return parsed;
}

bool is_directory(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool below_a_root(const std::string& resolved)
{
    for (const std::string& root : settings.served_roots)
        if (lies_below(resolved, root))
            return true;
    return false;
}

// With served roots, the source path is resolved and must be one of them or
// lie below one; from then on the resolved path is the one used.  A path
// that cannot be resolved is kept: it names nothing.
bool within_served_roots(std::string& path)
{
    if (settings.served_roots.empty())
        return true;
    std::string resolved = resolved_path(path);
    if (resolved.empty())
        return true;
    if (below_a_root(resolved)) {
        path = resolved;
        return true;
    }
    log_line(msg_text(MSG_SOURCE_OUTSIDE_ROOTS, path.c_str()).c_str());
    return false;
}

// A name in source directory path (a package or a set member) must resolve
// below a root too: an entry may be a link to a package kept in another
// root, never to one outside them.  A name that resolves to nothing names
// nothing; the command finds that out.
bool entry_within_roots(const std::string& path, const std::string& name, std::string& resolved)
{
    resolved = resolved_path(path + "/" + name);
    return resolved.empty() || below_a_root(resolved);
}

bool members_within_roots(const std::string& path, const std::string& members)
{
    std::string resolved;
    for (const std::string& member : split_words(members)) {
        if (!entry_within_roots(path, member, resolved)) {
            log_line(msg_text(MSG_MEMBER_OUTSIDE_ROOTS, member.c_str()).c_str());
            return false;
        }
    }
    return true;
}

// The kind that classify_source found, bounded by the served roots: a
// package entry or set member outside them is no source.  The members of
// a set are read here once, from the resolved set directory without
// following links, and are the ones the command gets.
int bounded_kind(int kind, const std::string& path, const std::string& package,
                 std::string& members)
{
    bool roots = !settings.served_roots.empty();
    if (!roots || kind == SRC_NONE || !is_directory(path)) {
        if (kind == SRC_SET)
            members = set_members(path, package);
        return kind;
    }
    std::string entry;
    if (!entry_within_roots(path, package, entry)) {
        log_line(msg_text(MSG_PACKAGE_OUTSIDE_ROOTS, path.c_str(), package.c_str()).c_str());
        return SRC_NONE;
    }
    if (kind != SRC_SET)
        return kind;
    members = set_members_resolved(entry);
    return members_within_roots(path, members) ? kind : SRC_NONE;
}

// With served roots the listing's extra arguments may only choose categories
// and the long form: any other word could name pkginfo another location.
bool plain_listing_options(const std::vector<std::string>& words)
{
    if (settings.served_roots.empty())
        return true;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "-l")
            continue;
        if (word == "-c" && i + 1 < words.size()) {
            ++i;
            continue;
        }
        if (word.size() > 2 && word.compare(0, 2, "-c") == 0)
            continue;
        log_line(msg_text(MSG_OPTION_NOT_SERVED, word.c_str()).c_str());
        return false;
    }
    return true;
}

void append_words(std::vector<std::string>& argv, const std::string& text)
{
    for (const std::string& word : split_words(text))
        argv.push_back(word);
}

// A word from the client at the place where the command's options end would
// be read as an option when it begins with "-": "--" ends the options first.
void guard_operands(std::vector<std::string>& argv, size_t first_operand)
{
    if (first_operand < argv.size() && argv[first_operand].size() > 1 &&
        argv[first_operand][0] == '-')
        argv.insert(argv.begin() + static_cast<long>(first_operand), "--");
}

// A command whose output is the connection.
int run_and_watch(const std::vector<std::string>& argv, const sys::spawn_plan& io)
{
    pid_t pid = start_command(argv, confined(io, argv[0].c_str()));
    if (pid == -1)
        return RC_CLOSED;
    return watch_command(pid, settings.data_idle_seconds);
}

// pkgtrans with "go" on its input; its output is the connection.
int run_pkgtrans(std::vector<std::string> argv)
{
    guard_operands(argv, 2);
    sys::unique_fd input = go_pipe();
    if (!input.valid())
        return RC_CLOSED;
    std::fflush(stdout);
    return run_and_watch(argv, sys::spawn_plan{input.get(), -1, -1});
}

int send_directory(const std::string& path, const std::string& package)
{
    log_line((std::string(layout::pkgtrans) + " -s " + path + " - " + package + "\n").c_str());
    std::vector<std::string> argv = {layout::pkgtrans, "-s", path, "-"};
    append_words(argv, package);
    return run_pkgtrans(argv);
}

int send_set(const std::string& path, const std::string& package, const std::string& members)
{
    log_line(
        (std::string(layout::pkgtrans) + " -s " + path + " - " + package + " " + members + "\n")
            .c_str());
    std::vector<std::string> argv = {layout::pkgtrans, "-s", path, "-"};
    append_words(argv, package);
    append_words(argv, members);
    return run_pkgtrans(argv);
}

// The datastream that was found: path/package below a directory, or the
// path itself when it is the file.
int send_datastream(const std::string& path, const std::string& package)
{
    std::string file = path;
    if (is_directory(path)) {
        file = path + "/" + package;
        log_line((std::string(layout::cat) + " " + path + "/" + package + "\n").c_str());
    } else {
        log_line((std::string(layout::cat) + " " + path + "\n").c_str());
    }
    std::vector<std::string> argv = {layout::cat, file};
    guard_operands(argv, 1);
    std::fflush(stdout);
    return run_and_watch(argv, sys::spawn_plan{});
}

// What a fetched package is for: a copy goes to the requesting host only;
// an install names its target host in the log.
enum class package_use { copy, install };

int send_package(package_use use)
{
    location source = parsed_option(OPT_SOURCE, MSG_BAD_SOURCE_SPEC, RC_BADSOURCE);
    location target = parsed_option(OPT_TARGET, MSG_BAD_TARGET_SPEC, RC_BADTARGET);
    log_line(msg_text(MSG_SOURCE_IS, source.host.c_str(), source.path.c_str()).c_str());
    if (use == package_use::install)
        log_line(msg_text(MSG_TARGET_IS, target.host.c_str(), target.path.c_str()).c_str());
    std::string package = colons_to_spaces(opt_get(OPT_PACKAGE));
    if (use == package_use::copy && target.host != opt_get(OPT_REQUESTOR)) {
        reply(reply_line::refusal);
        log_line(msg_text(MSG_NOT_REQUESTED).c_str());
        terminate(RC_BADHOST);
    }
    int kind = SRC_NONE;
    std::string members;
    if (within_served_roots(source.path))
        kind = bounded_kind(classify_source(source.path, package), source.path, package, members);
    else
        package = package.substr(0, package.find(' '));  // named as a directory source names it
    if (kind == SRC_NONE) {
        reply(reply_line::no_data);
        log_line(msg_text(MSG_NOT_FOUND, source.path.c_str(), package.c_str()).c_str());
        return RC_NOENT;
    }
    reply(reply_line::data_follows);
    if (kind == SRC_DIRECTORY)
        return send_directory(source.path, package);
    if (kind == SRC_SET)
        return send_set(source.path, package, members);
    return send_datastream(source.path, package);
}

[[nodiscard]] int listing_failed()
{
    log_line(msg_text(MSG_POPEN_FAILED).c_str());
    return RC_SYSCALL;
}

}  // namespace

int serve_list()
{
    reply(reply_line::data_follows);
    location source = parsed_option(OPT_SOURCE, MSG_BAD_SOURCE_SPEC, RC_BADSOURCE);
    log_line(msg_text(MSG_SOURCE_IS, source.host.c_str(), source.path.c_str()).c_str());
    std::string packages = colons_to_spaces(opt_get(OPT_PACKAGE));
    std::string xopts = colons_to_spaces(opt_get(OPT_XOPTS));
    if (!within_served_roots(source.path) || !plain_listing_options(split_words(xopts)))
        return RC_CLOSED;
    log_line(
        (std::string(layout::pkginfo) + " " + xopts + " -d " + source.path + " " + packages + "\n")
            .c_str());

    std::vector<std::string> argv = {layout::pkginfo};
    append_words(argv, xopts);
    argv.push_back("-d");
    argv.push_back(source.path);
    size_t first_package = argv.size();
    append_words(argv, packages);
    guard_operands(argv, first_package);

    sys::unique_fd input = go_pipe();
    if (!input.valid())
        return listing_failed();
    sys::pipe_ends output = sys::make_pipe();
    if (!output.read.valid())
        return listing_failed();
    sys::spawn_plan io{input.get(), output.write.get(), output.write.get()};
    pid_t pid = start_command(argv, confined(io, layout::pkginfo));
    // The server keeps no write end, so the relay sees the end of the
    // listing when pkginfo ends.
    input.reset();
    output.write.reset();
    if (pid == -1)
        return listing_failed();
    return relay_command(pid, output.read.get(), settings.data_idle_seconds);
}

int serve_copy()
{
    return send_package(package_use::copy);
}

int serve_install()
{
    return send_package(package_use::install);
}

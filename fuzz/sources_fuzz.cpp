// Attacks classify_source, set_members and, as the server reads a set with
// served roots, resolved_path, lies_below and set_members_resolved: they
// look at a spool on disk with the path and package text that a client
// sent; the kind of source decides which command the server runs, and the
// setinfo file gives the members it passes on.  The input describes a
// small tree, built in the scratch directory and removed after each input:
//
//   line 1    the source path, relative to the tree (empty: the tree)
//   line 2    the package text, as the handlers pass it
//   then      one entry per line:  d NAME | f NAME TEXT | l NAME TARGET | p NAME
//             (directory, regular file whose TEXT has "|" for newlines,
//             symbolic link, FIFO)
//
// Names and link targets stay inside the tree: relative, with no empty,
// "." or ".." component.  Beyond crashes it checks that a directory's
// package text is cut at its first space, that every member list has a
// space before and after every name, that an entry of the tree resolves to
// a path below the tree, that the resolved set gives the members the set
// gives, and that a set reached through a link gives none when no link may
// be followed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scratch.hpp"
#include "sources.hpp"

namespace {

constexpr std::size_t max_entries = 32;
constexpr std::size_t max_name = 128;

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "sources: %s\n", what);
    std::abort();
}

// Relative, short, every component a real name.
bool inside_name(std::string_view name)
{
    if (name.empty() || name.size() > max_name || name.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        std::string_view component = name.substr(start, slash == std::string_view::npos
                                                            ? slash
                                                            : slash - start);
        if (component.empty() || component == "." || component == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

std::string next_line(std::string_view& text)
{
    std::size_t newline = text.find('\n');
    std::string line(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    return line;
}

void make_entry(const std::string& root, const std::string& line)
{
    if (line.size() < 3 || line[1] != ' ')
        return;
    std::string rest = line.substr(2);
    std::size_t space = rest.find(' ');
    std::string name = rest.substr(0, space);
    std::string text = space == std::string::npos ? "" : rest.substr(space + 1);
    if (!inside_name(name))
        return;
    std::string path = root + "/" + name;
    switch (line[0]) {
    case 'd':
        mkdir(path.c_str(), 0755);
        break;
    case 'f':
        for (char& c : text)
            if (c == '|')
                c = '\n';
        write_file(path, text.data(), text.size());
        break;
    case 'l':
        // A link that cannot be made leaves the entry out, as a missing name.
        if (inside_name(text) && symlink(text.c_str(), path.c_str()) == -1)
            break;
        break;
    case 'p':
        mkfifo(path.c_str(), 0644);
        break;
    default:
        break;
    }
}

bool is_directory(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void check_members(const std::string& members)
{
    if (members.empty() || members.front() != ' ' || members.back() != ' ' ||
        (members != " " && members.find("  ") != std::string::npos))
        broken("the member list is not \" name name \"");
}

// Whether a component of relative, below root, is a symbolic link.
bool through_link(const std::string& root, std::string_view relative)
{
    std::string at = root;
    while (!relative.empty()) {
        std::size_t slash = relative.find('/');
        at += "/";
        at += relative.substr(0, slash);
        relative.remove_prefix(slash == std::string_view::npos ? relative.size() : slash + 1);
        struct stat status {};
        if (lstat(at.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
            return true;
    }
    return false;
}

// The set as the server reads it with served roots, against set_members.
void check_resolved_set(const std::string& root, const std::string& source,
                        const std::string& package, const std::string& members)
{
    if (!inside_name(package))
        return;
    std::string path = source.empty() ? root : root + "/" + source;
    std::string entry = resolved_path(path + "/" + package);
    if (!entry.empty()) {
        if (!lies_below(entry, root))
            broken("an entry of the tree resolves outside it");
        if (set_members_resolved(entry) != members)
            broken("the resolved set gives other members than the set");
    }
    const std::string& unresolved = set_members_resolved(path + "/" + package);
    check_members(unresolved);
    std::string relative = source.empty() ? package : source + "/" + package;
    if (through_link(root, relative) ? unresolved != " " : unresolved != members)
        broken("a set read without links gives members through a link, or others");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Resolved, so that no link above the tree counts as one within it.
    static const std::string root = resolved_path(scratch_dir());
    if (root.empty())
        broken("the scratch directory does not resolve");
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string source = next_line(input);
    std::string package = next_line(input);
    for (std::size_t count = 0; count < max_entries && !input.empty(); ++count)
        make_entry(root, next_line(input));

    if (!inside_name(source))
        source.clear();
    std::string path = source.empty() ? root : root + "/" + source;
    bool directory = is_directory(path);
    std::string given = package;
    int kind = classify_source(path, package);
    if (kind < SRC_DIRECTORY || kind > SRC_SET)
        broken("a kind out of range");
    if (directory && package != given.substr(0, given.find(' ')))
        broken("a directory's package text is not cut at its first space");
    if (!directory && package != given)
        broken("the package text changed although the path is no directory");
    const std::string& members = set_members(path, package);
    check_members(members);
    check_resolved_set(root, source, package, members);
    empty_scratch();
    return 0;
}

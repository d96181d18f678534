/*
 * Keeps the request options in one process-wide table, filled first with built-in defaults and
 * then overwritten from the defaults file. opt_init has to run before the rest, since names are
 * looked up in the table and an unfilled table knows none. Lines from the defaults file and from
 * the peer both end in opt_set, which checks before it stores, so a rejected value leaves the
 * earlier one in place.
 */
#include "options.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "admin_file.hpp"
#include "layout.hpp"
#include "log.hpp"
#include "messages.hpp"
#include "netio.hpp"
#include "sources.hpp"
#include "words.hpp"

namespace {

// One current value per option: a replaced value is released, so the table
// stays the same size however many lines a peer sends.
struct option_entry {
    const char* name = nullptr;
    std::string value;
};

option_entry option_table[OPT_COUNT];

int find_option(const char* name)
{
    for (int index = 0; index < OPT_COUNT; ++index)
        if (option_table[index].name != nullptr && std::strcmp(option_table[index].name, name) == 0)
            return index;
    return -1;
}

bool one_of(const char* value, std::initializer_list<const char*> accepted)
{
    for (const char* candidate : accepted)
        if (std::strcmp(value, candidate) == 0)
            return true;
    return false;
}

void reject_value(const char* prefix, const char* name, const char* value)
{
    if (prefix != nullptr)
        send_line(prefix, stdout);
    send_line(msg_text(MSG_BAD_VALUE, value, name).c_str(), stdout);
}

// A mailbox on this host: no address of another host ("@", "!", "%"), and
// nothing the mail program could take as an option, folder, file or command.
bool local_mailbox(const char* value)
{
    // The first character must be a letter, digit or underscore, so "-x", "+box" and the empty
    // string fail here although "-", "+" and "." may come later in the name.
    if (!std::isalnum(static_cast<unsigned char>(value[0])) && value[0] != '_')
        return false;
    for (const char* p = value; *p != '\0'; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && std::strchr("._+-", *p) == nullptr)
            return false;
    return true;
}

// The defaults file only when it is the administrator's: another user's
// file, a FIFO or one that others may write is ignored, and the fallback
// file says so.  A missing file is no fault.
FILE* open_defaults(const char* path)
{
    std::string why;
    int fd = open_admin_file(path, O_RDONLY, 0, admin_sharing::private_file, why);
    // errno must still be that of the failed open here, as it alone tells a missing file from a
    // refused one.
    if (fd == -1 && errno != ENOENT)
        log_fallback(std::string("ignored ") + path + ": " + why + "\n");
    if (fd == -1)
        return nullptr;
    FILE* file = fdopen(fd, "r");
    // The stream takes over fd only when fdopen succeeds; otherwise fd still has to be closed
    // here.
    if (file == nullptr)
        close(fd);
    return file;
}

}  // namespace

void opt_init(const char* host)
{
    std::string requesting_host = host != nullptr ? host : "";
    std::string here = local_node();
    const char* names[OPT_COUNT] = {"target",  "source",    "package", "interactive",
                                    "verbose", "requestor", "mail",    "xopts"};
    // This order and that of names must follow option_index. With a null host the target becomes
    // ":" plus the spool directory, which parse_location reads as a path on this node.
    std::string defaults[OPT_COUNT] = {
        requesting_host + ":" + layout::spool_dir,
        here + ":" + layout::spool_dir,
        " ",
        "YES",
        "1",
        requesting_host,
        "none",
        " ",
    };
    for (int index = 0; index < OPT_COUNT; ++index) {
        option_table[index].name = names[index];
        option_table[index].value = defaults[index];
    }
    // Read last, so that lines of the file replace the defaults just stored.
    opt_read_file(layout::defaults_file);
}

void opt_read_file(const char* path)
{
    FILE* file = open_defaults(path);
    if (file == nullptr)
        return;
    char line[LINE_SIZE];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (line[0] == '#')
            continue;
        std::string name, value;
        // Only the first two words count: "verbose 2 x" stores "2", and a name alone changes
        // nothing. opt_set is called directly, so mail from this file is not held to a local
        // mailbox as a peer's is.
        if (scan_words(line, name, value) == 2)
            opt_set(name.c_str(), value.c_str());
    }
    std::fclose(file);
}

int opt_set(const char* name, const char* value)
{
    int index = find_option(name);
    if (index == -1) {
        send_line(msg_text(MSG_EXPECTING_OPTION, name).c_str(), stdout);
        return RC_BADOPT;
    }
    // The comparison is exact, so "yes" in lower case is refused.
    if (index == OPT_INTERACTIVE && !one_of(value, {"NO", "YES"})) {
        reject_value("Must be YES or NO  - ", name, value);
        return RC_BADOPT;
    }
    if (index == OPT_VERBOSE && !one_of(value, {"0", "1", "2"})) {
        reject_value("Must be 0 1 or 2 - ", name, value);
        return RC_BADOPT;
    }
    option_table[index].value = value;
    return RC_OK;
}

int opt_set_by_peer(const char* name, const char* value)
{
    if (std::strcmp(name, "mail") == 0 && !local_mailbox(value)) {
        reject_value(nullptr, name, value);
        return RC_BADOPT;
    }
    return opt_set(name, value);
}

const char* opt_get(int index)
{
    if (index < 0 || index >= OPT_COUNT)
        return nullptr;
    return option_table[index].value.c_str();
}

void opt_list()
{
    log_line(msg_text(MSG_OPTIONS_USED).c_str());
    for (const option_entry& entry : option_table) {
        if (entry.name == nullptr)
            continue;
        std::string line = std::string(entry.name) + ": " + entry.value + "\n";
        log_line(line.c_str());
    }
}

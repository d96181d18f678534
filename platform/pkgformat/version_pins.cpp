/*
 * Loads minimum package versions into a map and judges unpacked packages against it. A pins text
 * is parsed line by line into a map of its own, which is merged into the caller's pins once every
 * line has passed, so texts can be added one after another and the higher minimum wins. The check
 * reads the pkginfo of an unpacked package and looks up its pins by two names. Reasons for failure
 * are returned in error for the caller to show.
 */
#include "version_pins.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "diag.hpp"
#include "file_io.hpp"
#include "names.hpp"
#include "pkginfo_file.hpp"
#include "version_order.hpp"

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The words of a line, split at blanks.
std::vector<std::string_view> split_words(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && is_blank(line[at]))
            ++at;
        std::size_t start = at;
        while (at < line.size() && !is_blank(line[at]))
            ++at;
        if (at > start)
            words.push_back(line.substr(start, at - start));
    }
    return words;
}

// A version is printable ASCII without blanks.
bool valid_version(std::string_view version)
{
    for (char c : version) {
        if (c < '!' || c > '~')
            return false;
    }
    return !version.empty();
}

// One line: nothing (blank or comment), or a pin added to found.
bool parse_line(std::string_view line, std::map<std::string, version_pin>& found,
                const std::string& source, std::string& error)
{
    // Length is judged before the line is looked at, so an overlong comment line is refused too.
    if (line.size() > max_pins_line) {
        error = "it is longer than " + std::to_string(max_pins_line) + " bytes";
        return false;
    }
    std::vector<std::string_view> words = split_words(line);
    // split_words yields no empty word, so the first word has a first byte. A "#" starts a comment
    // only there: "foo 1.0 # old" has four words and is refused below.
    if (words.empty() || words.front().front() == '#')
        return true;
    if (words.size() != 2) {
        error = "it is not a package name and a version";
        return false;
    }
    std::string package(words[0]);
    if (!valid_package_name(package)) {
        error = "\"" + printable(package) + "\" is not a package name";
        return false;
    }
    if (!valid_version(words[1])) {
        error = "the version of " + package + " holds a byte that is not printable";
        return false;
    }
    // found holds this text alone, so a repeat within it is refused even with the same version,
    // while a repeat across texts is left to merge_pins.
    if (found.contains(package)) {
        error = package + " is pinned a second time";
        return false;
    }
    found[package] = version_pin{std::string(words[1]), source};
    return true;
}

// On a tie the pin already held stays, with its source: 1.01 compares equal to a held 1.1 and
// changes nothing.
void merge_pins(const std::map<std::string, version_pin>& found, version_pins& pins)
{
    for (const auto& [package, pin] : found) {
        auto known = pins.by_package.find(package);
        if (known == pins.by_package.end())
            pins.by_package.emplace(package, pin);
        else if (compare_versions(pin.minimum, known->second.minimum) > 0)
            known->second = pin;
    }
}

bool check_one(const std::string& package, const std::string& version, const version_pins& pins,
               std::string& error)
{
    auto pinned = pins.by_package.find(package);
    if (pinned == pins.by_package.end())
        return true;
    const version_pin& pin = pinned->second;
    // An empty version has no fields and would sort below the minimum anyway; the branch is here
    // to give a message of its own.
    if (version.empty()) {
        error = "it carries no VERSION, and " + package + " is pinned to at least " + pin.minimum +
                " in " + printable(pin.source);
        return false;
    }
    if (compare_versions(version, pin.minimum) >= 0)
        return true;
    error = "its version " + printable(version) + " is older than the minimum " + pin.minimum +
            " pinned for " + package + " in " + printable(pin.source);
    return false;
}

}  // namespace

bool parse_version_pins(std::string_view text, const std::string& source, version_pins& pins,
                        std::string& error)
{
    std::map<std::string, version_pin> found;
    std::size_t number = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline gives npos: substr then takes the rest and everything is
        // removed. A final newline adds no empty line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (!parse_line(line, found, source, error)) {
            error = printable(source) + ", line " + std::to_string(number) + ": " + error;
            return false;
        }
    }
    merge_pins(found, pins);
    return true;
}

bool load_version_pins(const std::string& path, bool may_be_missing, version_pins& pins,
                       std::string& error)
{
    struct stat status {};
    // lstat sees a dangling symbolic link as present, so only a name that is really absent passes
    // here. Its other errors fall through to the read.
    if (may_be_missing && lstat(path.c_str(), &status) == -1 && errno == ENOENT)
        return true;
    std::string text;
    if (!read_small_file(AT_FDCWD, path.c_str(), max_pins_file, text, error)) {
        error = printable(error);
        return false;
    }
    return parse_version_pins(text, path, pins, error);
}

bool check_pinned_version(int dir_fd, const std::string& name, const version_pins& pins,
                          std::string& error)
{
    // Without pins the pkginfo is not opened, so an unreadable one is no failure here.
    if (pins.empty())
        return true;
    std::string text;
    pkginfo_fields info;
    std::string path = name + "/pkginfo";
    if (!read_small_file(dir_fd, path.c_str(), max_control_file, text, error) ||
        !parse_pkginfo(text, info, error)) {
        error = "its pkginfo cannot be read to check the pinned versions: " + error;
        return false;
    }
    std::string package = field_value(info, "PKG");
    std::string version = field_value(info, "VERSION");
    if (!package.empty() && !check_one(package, version, pins, error))
        return false;
    // The directory name can differ from PKG, and then a pin on either must hold. Where they are
    // equal, the check above has already decided.
    return package == name || check_one(name, version, pins, error);
}

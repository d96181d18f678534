/*
 * Overlays the values found in a settings file on the built-in defaults, one line at a time. Each
 * line is split into words and its keyword picks the parser, which stores a value only after every
 * check has passed. A rejected line therefore leaves the earlier value in force, and the last
 * accepted line for a keyword wins.
 */
#include "client_settings.hpp"

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "messages.hpp"
#include "words.hpp"

namespace {

// A byte count up to 1 TiB, digits only.
bool read_bytes(const std::string& text, unsigned long long& bytes)
{
    constexpr unsigned long long most = 1ULL << 40;
    // 2^40 is 1099511627776, which has 13 digits. Refusing longer text first keeps the sum below
    // 10^13, so it cannot overflow before the range check.
    if (text.empty() || text.size() > 13)
        return false;
    unsigned long long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + static_cast<unsigned long long>(c - '0');
    }
    if (value > most)
        return false;
    bytes = value;
    return true;
}

// Seconds from 1 to a day, digits only.
bool read_mail_seconds(const std::string& text, int& seconds)
{
    unsigned long long value = 0;
    // 86400 has five digits, so longer text is refused even when padded with zeros.
    if (text.size() > 5 || !read_bytes(text, value) || value < 1 || value > 86400)
        return false;
    seconds = static_cast<int>(value);
    return true;
}

bool blank_or_comment(const char* line)
{
    while (*line == ' ' || *line == '\t')
        ++line;
    return *line == '\0' || *line == '\n' || *line == '#';
}

bool apply_line(std::string line, client_settings& settings)
{
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    std::vector<std::string> words = split_words(line);
    if (words.size() != 2)
        return false;
    if (words[0] == "relay-log-limit")
        return read_bytes(words[1], settings.relay_log_limit);
    if (words[0] == "mail-wait")
        return read_mail_seconds(words[1], settings.mail_seconds);
    return false;
}

}  // namespace

client_settings read_client_settings(const char* path)
{
    client_settings settings;
    // "e" closes the file across exec. Any failure to open it gives the defaults.
    FILE* file = std::fopen(path, "re");
    if (file == nullptr)
        return settings;
    char line[LINE_SIZE];
    int number = 0;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        ++number;
        if (blank_or_comment(line) || apply_line(line, settings))
            continue;
        labelled_error(nullptr, MSG_SETTING_IGNORED.number, MSG_SETTING_IGNORED.text, path, number);
    }
    std::fclose(file);
    return settings;
}

/*
 * Cuts text into words in two ways: scan_words stops after two and separates at whatever isspace
 * accepts, while split_words separates at the space character alone, so a tab stays inside a word.
 */
#include "words.hpp"

#include <cctype>

namespace {

bool is_blank(char c)
{
    // isspace is undefined for negative values other than EOF, which a plain char may hold.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

int scan_words(const char* line, std::string& first, std::string& second)
{
    std::string* words[2] = {&first, &second};
    int count = 0;
    const char* p = line;
    while (count < 2) {
        while (*p != '\0' && is_blank(*p))
            ++p;
        if (*p == '\0')
            break;
        const char* start = p;
        while (*p != '\0' && !is_blank(*p))
            ++p;
        // "mail root x" stores "mail" and "root" and leaves x unread.
        words[count++]->assign(start, static_cast<size_t>(p - start));
    }
    return count == 0 ? -1 : count;
}

std::vector<std::string> split_words(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    // A last word with no space after it is still pending here.
    if (!word.empty())
        words.push_back(word);
    return words;
}

std::string colons_to_spaces(const std::string& list)
{
    std::string converted = list;
    for (char& c : converted)
        if (c == ':')
            c = ' ';
    return converted;
}

/*
 * Reads a page in one pass over its lines. Outside a block it remembers the last non-blank line,
 * which may hold the marker, and whether the line before was blank, which decides if an indented
 * line opens a block. When a block opens, its body is collected without indentation and reduced to
 * commands, and the scan goes on at the line after it.
 */
#include "doc_blocks.hpp"

#include <sstream>

namespace {

const std::string comment_start = "<!--";
const std::string comment_end = "-->";
const std::string marker_word = "doc-test:";

bool is_blank(const std::string& line)
{
    return line.find_first_not_of(" \t") == std::string::npos;
}

bool is_indented(const std::string& line)
{
    return line.rfind("    ", 0) == 0 || line.rfind("\t", 0) == 0;
}

bool is_fence(const std::string& line)
{
    return line.rfind("```", 0) == 0;
}

// Needs a line that is_indented accepts: substr(4) throws on one shorter than four characters.
std::string unindented(const std::string& line)
{
    return line[0] == '\t' ? line.substr(1) : line.substr(4);
}

std::string trimmed(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t");
    size_t last = text.find_last_not_of(" \t");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The marker's word, or empty when the line is no marker.
std::string marker_kind(const std::string& line)
{
    std::string text = trimmed(line);
    if (text.rfind(comment_start, 0) != 0 || !text.ends_with(comment_end))
        return "";
    std::string inside = trimmed(
        text.substr(comment_start.size(), text.size() - comment_start.size() - comment_end.size()));
    if (inside.rfind(marker_word, 0) != 0)
        return "";
    return trimmed(inside.substr(marker_word.size()));
}

// Commands from the block's lines: continuations joined, comments and
// blank lines left out.
std::vector<std::string> commands_of(const std::vector<std::string>& lines)
{
    std::vector<std::string> commands;
    std::string pending;
    for (const std::string& line : lines) {
        // Blank and # lines are dropped only between commands; after a backslash they belong to
        // the command being joined. The blank test comes first, since a blank line has no first
        // character to look at.
        if (pending.empty() && (is_blank(line) || line[line.find_first_not_of(" \t")] == '#'))
            continue;
        // Only the backslash goes, so "a \" followed by "  b" becomes "a   b".
        if (!line.empty() && line.back() == '\\') {
            pending += line.substr(0, line.size() - 1);
            continue;
        }
        commands.push_back(pending + line);
        pending.clear();
    }
    // A backslash on the block's last line still leaves a command.
    if (!pending.empty())
        commands.push_back(pending);
    return commands;
}

}  // namespace

std::vector<doc_block> read_doc_blocks(const std::string& markdown)
{
    std::vector<std::string> lines;
    std::istringstream input(markdown);
    for (std::string line; std::getline(input, line);)
        lines.push_back(line);

    std::vector<doc_block> blocks;
    std::string last_text;  // the last non-blank line outside a block
    bool after_blank = true;
    for (size_t at = 0; at < lines.size(); ++at) {
        const std::string& line = lines[at];
        bool fenced = is_fence(line);
        if (!fenced && !(after_blank && is_indented(line) && !is_blank(line))) {
            after_blank = is_blank(line);
            if (!after_blank)
                last_text = line;
            continue;
        }
        doc_block block;
        block.kind = marker_kind(last_text);
        std::vector<std::string> body;
        if (fenced) {
            block.line = static_cast<int>(at) + 2;
            // Stops on the closing fence, which the outer loop then steps over; without one the
            // block runs to the end of the page.
            while (++at < lines.size() && !is_fence(lines[at]))
                body.push_back(lines[at]);
        } else {
            block.line = static_cast<int>(at) + 1;
            for (; at < lines.size() && (is_indented(lines[at]) || is_blank(lines[at])); ++at)
                body.push_back(is_blank(lines[at]) ? "" : unindented(lines[at]));
            // The line that ended the block is not part of it, so step back for the outer loop to
            // read it.
            --at;
        }
        block.commands = commands_of(body);
        blocks.push_back(block);
        // A marker serves one block: a block that follows with no text between must not inherit
        // it.
        last_text = fenced ? "```" : body.empty() ? "" : body.back();
        after_blank = !fenced;
    }
    return blocks;
}

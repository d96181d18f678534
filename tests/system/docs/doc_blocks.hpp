// The shell blocks of a markdown page, each with the marker before it that
// says where it runs, and its commands as a user types them: one per line,
// a line ending in a backslash joined to the next, comment lines left out.
#pragma once

#include <string>
#include <vector>

struct doc_block {
    int line = 0;                       // of the block's first line, counted from 1
    std::string kind;                   // the marker's word; empty: no marker
    std::vector<std::string> commands;  // as typed, without the indentation
};

// The code blocks of the page: indented by four spaces (or a tab) after a
// blank line, or fenced with ```.  The marker is an HTML comment
// "<!-- doc-test: KIND -->" on the last non-blank line before the block.
std::vector<doc_block> read_doc_blocks(const std::string& markdown);

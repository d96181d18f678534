// Reading the client's lines, and the options dialogue.
#pragma once

#include <string>

// The first two words of the last line that had them.
extern std::string line_key;
extern std::string line_value;

inline constexpr int LINE_ENDED = -2;

// Reads one line of at most 255 characters and scans it: 2, 1 or -1 words
// as the scan of "%s %s" gives, or LINE_ENDED when the input has ended or
// the read failed.
int read_words();

// Sends one reply to the client; one that the client does not take up
// within the write limit ends the run with 106.
void reply(const std::string& text);

// OPTIONS ... DATA, or DATA at once; ends the run with 106 when the input ends.
void options_dialogue();

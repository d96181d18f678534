// The progress line of a fetch on standard error: bytes so far, rate,
// elapsed time and, when the length is known, the share and the time left.
// Redrawn in place a few times a second, ended with a newline.
#pragma once

#include <time.h>

#include <cstddef>

struct progress_line {
    bool shown = false;  // drawn at all
    timespec start{};
    timespec last_drawn{};
    size_t width = 0;  // of the line drawn last, to blank what is left of it
};

// Starts the clock; the line is drawn only when shown is set.
void progress_start(progress_line& line, bool shown);

// Redraws the line when enough time has passed since the last drawing.
// announced is 0 while the length is not known.
void progress_update(progress_line& line, unsigned long long received,
                     unsigned long long announced);

// Draws the last state and ends the line; later calls do nothing.
void progress_finish(progress_line& line, unsigned long long received,
                     unsigned long long announced);

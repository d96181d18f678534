/*
 * Keeps a one-line transfer display on standard error, redrawn in place. Start records the time,
 * updates redraw at most once per interval, and finish draws the last totals and ends the line.
 * The progress_line passed to each call carries the clock readings and the width last drawn, so
 * start must come first.
 */
#include "progress.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "messages.hpp"

namespace {

constexpr long redraw_interval_ns = 250'000'000;

double seconds_between(const timespec& from, const timespec& to)
{
    // The nanosecond part may be negative and the sum still holds: from 1.9 s to 2.1 s gives 1 -
    // 0.8 = 0.2.
    return static_cast<double>(to.tv_sec - from.tv_sec) +
           static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

std::string amount(double bytes)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string duration(double seconds)
{
    long whole = seconds < 0 ? 0 : static_cast<long>(seconds);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

std::string progress_text(double elapsed, unsigned long long received, unsigned long long announced)
{
    double rate = elapsed > 0 ? static_cast<double>(received) / elapsed : 0;
    std::string text = amount(static_cast<double>(received));
    if (announced > 0) {
        char share[16];
        std::snprintf(share, sizeof share, "%3.0f%% ",
                      100.0 * static_cast<double>(received) / static_cast<double>(announced));
        text = share + text + " of " + amount(static_cast<double>(announced));
    }
    text += "  " + amount(rate) + "/s  " + duration(elapsed);
    // 10 MiB of 40 MiB after 5 s is 2 MiB/s, so the remaining 30 MiB show as "0:15 left". An
    // announced size of 0 means unknown and drops both the share and this estimate.
    if (announced > 0 && rate > 0 && received < announced)
        text += ", " + duration(static_cast<double>(announced - received) / rate) + " left";
    return text;
}

void draw(progress_line& line, const timespec& now, unsigned long long received,
          unsigned long long announced)
{
    std::string text = progress_text(seconds_between(line.start, now), received, announced);
    size_t width = text.size();
    // Blanks cover the tail of a longer previous text: 35 characters after 40 get 5 spaces. The
    // width stored below excludes this padding.
    if (width < line.width)
        text.append(line.width - width, ' ');
    text = "\r" + text;
    write_until_signalled(STDERR_FILENO, text.data(), text.size());
    line.width = width;
    line.last_drawn = now;
}

}  // namespace

void progress_start(progress_line& line, bool shown)
{
    line = progress_line{};
    line.shown = shown;
    clock_gettime(CLOCK_MONOTONIC, &line.start);
    // Counts as a draw, so a transfer that ends within the first 250 ms shows only its final line.
    line.last_drawn = line.start;
}

void progress_update(progress_line& line, unsigned long long received, unsigned long long announced)
{
    if (!line.shown)
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long since = (now.tv_sec - line.last_drawn.tv_sec) * 1'000'000'000L +
                 (now.tv_nsec - line.last_drawn.tv_nsec);
    if (since >= redraw_interval_ns)
        draw(line, now, received, announced);
}

void progress_finish(progress_line& line, unsigned long long received, unsigned long long announced)
{
    if (!line.shown)
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Ignores the interval, so the totals left on screen are the final ones.
    draw(line, now, received, announced);
    write_until_signalled(STDERR_FILENO, "\n", 1);
    // Later updates or a second finish now draw nothing.
    line.shown = false;
}

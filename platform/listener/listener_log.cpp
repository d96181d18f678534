#include "listener_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sys/whole_write.hpp"

namespace {

int log_fd = STDERR_FILENO;
std::string log_path;  // empty: the log is standard error

int open_log_file(const std::string& path, std::string& error)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd == -1)
        error = "cannot open log " + path + ": " + strerror(errno);
    return fd;
}

// One line with one write, so that lines of the listener and of its servers
// never interleave.  A file log gets the time on each line; on standard error
// the journal, or whoever reads it, adds its own.
void write_line(int fd, bool with_time, const char* text)
{
    char stamp[32] = "";
    if (with_time) {
        time_t now = time(nullptr);
        tm local{};
        if (localtime_r(&now, &local) != nullptr &&
            strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local) == 0)
            stamp[0] = '\0';
    }
    char line[1024];
    int length = snprintf(line, sizeof line, "%ssofthaul-listener[%ld]: %s\n", stamp,
                          static_cast<long>(getpid()), text);
    if (length < 0)
        return;
    // A log that cannot be written has nowhere left to say so.
    sys::write_whole(fd, line, std::min(static_cast<size_t>(length), sizeof line - 1));
}

constexpr size_t text_size = 768;

void format_text(char (&text)[text_size], const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

void format_text(char (&text)[text_size], const char* format, va_list args)
{
    if (vsnprintf(text, sizeof text, format, args) < 0)
        text[0] = '\0';
}

// ": " and the text of error after what text holds, cut to fit.
void append_error(char (&text)[text_size], int error)
{
    size_t used = strlen(text);
    snprintf(text + used, sizeof text - used, ": %s", strerror(error));
}

[[noreturn]] void end_with(const char* text)
{
    if (log_fd != STDERR_FILENO)
        write_line(log_fd, true, text);
    write_line(STDERR_FILENO, false, text);
    exit(LISTENER_FAILED);
}

}  // namespace

bool log_setup(const std::string& path, std::string& error)
{
    if (path.empty())
        return true;
    int fd = open_log_file(path, error);
    if (fd == -1)
        return false;
    log_fd = fd;
    log_path = path;
    return true;
}

void log_reopen()
{
    if (log_path.empty())
        return;
    std::string error;
    int fd = open_log_file(log_path, error);
    if (fd == -1) {
        log_info("%s; still writing to the log opened before", error.c_str());
        return;
    }
    // The same descriptor number: servers started from now on get the new file.
    if (dup3(fd, log_fd, O_CLOEXEC) == -1)
        log_info("cannot reopen log %s: %s", log_path.c_str(), strerror(errno));
    else
        log_info("log reopened");
    close(fd);
}

int log_descriptor()
{
    return log_fd;
}

void log_info(const char* format, ...)
{
    char text[text_size];
    va_list args;
    va_start(args, format);
    format_text(text, format, args);
    va_end(args);
    write_line(log_fd, log_fd != STDERR_FILENO, text);
}

void log_warn(const char* format, ...)
{
    int error = errno;
    char text[text_size];
    va_list args;
    va_start(args, format);
    format_text(text, format, args);
    va_end(args);
    append_error(text, error);
    write_line(log_fd, log_fd != STDERR_FILENO, text);
}

void fatal(const char* format, ...)
{
    int error = errno;
    char text[text_size];
    va_list args;
    va_start(args, format);
    format_text(text, format, args);
    va_end(args);
    append_error(text, error);
    end_with(text);
}

void fatalx(const char* format, ...)
{
    char text[text_size];
    va_list args;
    va_start(args, format);
    format_text(text, format, args);
    va_end(args);
    end_with(text);
}

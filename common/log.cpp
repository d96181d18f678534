#include "log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "layout.hpp"
#include "messages.hpp"
#include "options.hpp"

int log_fd = 0;
int log_echo = 0;

namespace {

std::string log_path;
std::string log_title;
char log_buf[LINE_SIZE];

constexpr size_t prefix_length = 5;
constexpr int name_attempts = 100;

void write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written == -1 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        length -= static_cast<size_t>(written);
    }
}

// The ctime form of the moment without its newline.
void time_text(char (&text)[32])
{
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    if (strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local) == 0)
        text[0] = '\0';
}

// A BEGIN or END line: message 48 or 49 with the time and the title.
void write_mark(const message_def& message)
{
    char when[32];
    time_text(when);
    std::memset(log_buf, 0, sizeof log_buf);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int length = std::snprintf(log_buf, sizeof log_buf, catmsg(message), when, log_title.c_str());
#pragma GCC diagnostic pop
    if (length < 0)
        return;
    if (static_cast<size_t>(length) < sizeof log_buf) {
        write_all(log_fd, log_buf, static_cast<size_t>(length));
        return;
    }
    std::string whole = msg_text(message, when, log_title.c_str());
    write_all(log_fd, whole.data(), whole.size());
}

bool usable_directory(const char* dir)
{
    struct stat status {};
    return dir != nullptr && *dir != '\0' && stat(dir, &status) == 0 && S_ISDIR(status.st_mode) &&
           access(dir, W_OK | X_OK) == 0;
}

std::string unique_part()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        long seed = static_cast<long>(getpid()) ^ static_cast<long>(time(nullptr));
        for (unsigned char& byte : random)
            byte = static_cast<unsigned char>(seed >>= 5);
    }
    std::string part;
    for (unsigned char byte : random)
        part += letters[byte % (sizeof letters - 1)];
    return part;
}

// Creates a new file in dir named by the first characters of the title and
// a unique part; never opens an existing file or follows a link.
int create_in(const char* dir)
{
    std::string prefix = log_title.substr(0, prefix_length);
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        std::string path = std::string(dir) + "/" + prefix + unique_part();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd == -1 && errno == EEXIST)
            continue;
        if (fd == -1)
            return -1;
        log_path = path;
        return fd;
    }
    return -1;
}

// The directories in the order in which tempnam tries them.
int create_log_file()
{
    const char* candidates[] = {getenv("TMPDIR"), layout::admin_dir, P_tmpdir, "/tmp"};
    for (const char* dir : candidates) {
        if (!usable_directory(dir))
            continue;
        int fd = create_in(dir);
        if (fd != -1)
            return fd;
    }
    return -1;
}

[[noreturn]] void no_log_file()
{
    int fd = open(layout::fallback_msg, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd != -1) {
        write_all(fd, "couldnt open logfile\n", 21);
        close(fd);
    }
    _exit(RC_PERM);
}

// Keeps the log off descriptors 0 to 2: 0 means "no log", and 1 and 2 are
// the program's own streams.
int above_standard_streams(int fd)
{
    if (fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// A recipient the mail program can only take as an address: not an option
// ("-..."), a folder ("+..."), a file ("/..." or any "/") or a command ("|...").
bool plain_recipient(const char* recipient)
{
    if (!std::isalnum(static_cast<unsigned char>(recipient[0])) && recipient[0] != '_')
        return false;
    for (const char* p = recipient; *p != '\0'; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && std::strchr("._+@-", *p) == nullptr)
            return false;
    return true;
}

void wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
}

void log_mail()
{
    const char* recipient = opt_get(OPT_MAIL);
    if (recipient == nullptr || std::strcmp(recipient, "none") == 0 || !plain_recipient(recipient))
        return;
    int input = open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (input == -1)
        return;
    sigset_t saved;
    hold_signals(&saved);
    pid_t pid = fork();
    if (pid == 0) {
        reset_signals_for_exec();
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(input, STDIN_FILENO);
        if (null_fd != -1)
            dup2(null_fd, STDERR_FILENO);
        const char* argv[] = {layout::mailx, "-s", log_title.c_str(), recipient, nullptr};
        execv(layout::mailx, const_cast<char* const*>(argv));
        _exit(127);
    }
    release_signals(&saved);
    close(input);
    if (pid > 0)
        wait_for(pid);
}

// Appends the whole request log to the central log under an exclusive lock,
// so that the logs of concurrent runs never interleave.
void append_to_central_log()
{
    int input = open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (input == -1)
        return;
    int output = open(layout::central_log, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (output == -1) {
        close(input);
        return;
    }
    while (flock(output, LOCK_EX) == -1 && errno == EINTR) {
    }
    static char chunk[65536];
    for (;;) {
        ssize_t got = read(input, chunk, sizeof chunk);
        if (got == -1 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        write_all(output, chunk, static_cast<size_t>(got));
    }
    fsync(output);
    flock(output, LOCK_UN);
    close(output);
    close(input);
}

}  // namespace

void log_open(const char* title)
{
    log_title = title;
    std::memset(log_buf, 0, sizeof log_buf);
    int fd = create_log_file();
    if (fd == -1)
        no_log_file();
    fd = above_standard_streams(fd);
    if (fd == -1)
        no_log_file();
    log_fd = fd;
    write_mark(MSG_LOG_BEGIN);
}

void log_line(const char* text)
{
    if (log_fd == 0)
        return;
    size_t length = std::strlen(text);
    bool has_newline = length > 0 && text[length - 1] == '\n';
    // "* ", the text and a newline if it lacks one; copied, not formatted,
    // as the client logs every relayed piece this way.
    size_t formed = 2 + length + (has_newline ? 0 : 1);
    if (formed < sizeof log_buf) {
        std::memcpy(log_buf, "* ", 2);
        std::memcpy(log_buf + 2, text, length);
        log_buf[formed - 1] = '\n';
        log_buf[formed] = '\0';
        write_all(log_fd, log_buf, formed);
        if (log_echo)
            write_all(STDERR_FILENO, log_buf, formed);
    } else {
        std::string whole = std::string("* ") + text + (has_newline ? "" : "\n");
        write_all(log_fd, whole.data(), whole.size());
        if (log_echo)
            write_all(STDERR_FILENO, whole.data(), whole.size());
    }
    fsync(log_fd);
}

void log_close()
{
    if (log_fd == 0)
        return;
    write_mark(MSG_LOG_END);
    close(log_fd);
    log_fd = 0;
    log_mail();
    append_to_central_log();
    unlink(log_path.c_str());
}

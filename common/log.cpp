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
#include "sys/spawn.hpp"
#include "sys/unique_fd.hpp"
#include "sys/whole_write.hpp"

int log_echo = 0;

namespace {

int log_fd = 0;   // 0 while no request log is open
std::string log_path;
std::string log_title;
char log_buf[LINE_SIZE];

constexpr size_t prefix_length = 5;
constexpr int name_attempts = 100;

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
void write_mark(format_check::checked_message<const char*, const char*> message)
{
    char when[32];
    time_text(when);
    std::memset(log_buf, 0, sizeof log_buf);
    int length = msg_format(log_buf, sizeof log_buf, message, when, log_title.c_str());
    if (length < 0)
        return;
    if (static_cast<size_t>(length) < sizeof log_buf) {
        sys::write_whole(log_fd, log_buf, static_cast<size_t>(length));
        return;
    }
    std::string whole = msg_text(message, when, log_title.c_str());
    sys::write_whole(log_fd, whole.data(), whole.size());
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
        sys::write_whole(fd, "couldnt open logfile\n", 21);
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

// mailx gets the request log as its input, its messages go nowhere.
void log_mail()
{
    const char* recipient = opt_get(OPT_MAIL);
    if (recipient == nullptr || std::strcmp(recipient, "none") == 0 || !plain_recipient(recipient))
        return;
    sys::unique_fd input(open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid())
        return;
    sys::unique_fd nowhere(open("/dev/null", O_WRONLY | O_CLOEXEC));
    const char* argv[] = {layout::mailx, "-s", log_title.c_str(), recipient, nullptr};
    pid_t pid = sys::spawn(argv, sys::spawn_plan{input.get(), -1, nowhere.get()});
    if (pid > 0)
        wait_for(pid);
}

// Appends the whole request log to the central log under an exclusive lock,
// so that the logs of concurrent runs never interleave.
void append_to_central_log()
{
    sys::unique_fd input(open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid())
        return;
    sys::unique_fd output(
        open(layout::central_log, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!output.valid())
        return;
    while (flock(output.get(), LOCK_EX) == -1 && errno == EINTR) {
    }
    static char chunk[65536];
    for (;;) {
        ssize_t got = read(input.get(), chunk, sizeof chunk);
        if (got == -1 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        sys::write_whole(output.get(), chunk, static_cast<size_t>(got));
    }
    fsync(output.get());
    flock(output.get(), LOCK_UN);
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
    int formed = std::snprintf(log_buf, sizeof log_buf, has_newline ? "* %s" : "* %s\n", text);
    if (formed < 0)
        return;
    if (static_cast<size_t>(formed) < sizeof log_buf) {
        sys::write_whole(log_fd, log_buf, static_cast<size_t>(formed));
        if (log_echo)
            sys::write_whole(STDERR_FILENO, log_buf, static_cast<size_t>(formed));
    } else {
        std::string whole = std::string("* ") + text + (has_newline ? "" : "\n");
        sys::write_whole(log_fd, whole.data(), whole.size());
        if (log_echo)
            sys::write_whole(STDERR_FILENO, whole.data(), whole.size());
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

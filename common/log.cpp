#include "log.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <locale.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "admin_file.hpp"
#include "layout.hpp"
#include "messages.hpp"
#include "options.hpp"
#include "printable.hpp"
#include "sys/above_stderr.hpp"
#include "sys/spawn.hpp"
#include "sys/unique_fd.hpp"
#include "sys/whole_write.hpp"

int log_echo = 0;

namespace {

int log_fd = 0;  // 0 while no request log is open
std::string log_path;
std::string log_title;
char log_buf[LINE_SIZE];
// The bytes a "* " entry of a text of length bytes can take.
constexpr size_t entry_room(size_t length)
{
    return 2 + escaped_room(length) + 1;
}
// An entry of a text of up to a line's size: every relayed piece is formed
// here, escaped or not, with no allocation.
char entry_buf[entry_room(LINE_SIZE)];
int log_lost = 0;  // errno of the first write to the request log that failed

constexpr size_t prefix_length = 5;
constexpr int lock_wait_ms = 5000;
constexpr int lock_retry_ms = 50;
constexpr int name_attempts = 100;

// The ctime form of the moment without its newline, in English whatever
// the locale, as in "Tue Dec 17 13:01:02 1996".
void time_text(char (&text)[64])
{
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) {
        text[0] = '\0';
        return;
    }
    std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", days[local.tm_wday % 7],
                  months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, local.tm_year + 1900);
}

void note_lost(int error)
{
    if (log_lost == 0)
        log_lost = error != 0 ? error : EIO;
}

void write_to_log(const char* line, size_t length)
{
    if (!sys::write_whole(log_fd, line, length))
        note_lost(errno);
}

// Every line of the log goes through here: its controls escaped.
void write_printable(const char* line, size_t length)
{
    std::string escaped;
    if (!escape_controls(std::string_view(line, length), escaped)) {
        write_to_log(line, length);
        return;
    }
    write_to_log(escaped.data(), escaped.size());
}

// A BEGIN or END line: message 48 or 49 with the time and the title.
void write_mark(format_check::checked_message<const char*, const char*> message)
{
    char when[64];
    time_text(when);
    std::memset(log_buf, 0, sizeof log_buf);
    int length = msg_format(log_buf, sizeof log_buf, message, when, log_title.c_str());
    if (length < 0)
        return;
    if (static_cast<size_t>(length) < sizeof log_buf) {
        write_printable(log_buf, static_cast<size_t>(length));
        return;
    }
    std::string whole = msg_text(message, when, log_title.c_str());
    write_printable(whole.data(), whole.size());
}

// Where no request log could be made, and why: the directories tried, and
// the error of the first of them.
std::string dirs_tried;
int first_log_error = 0;

void note_tried(const char* dir, int error)
{
    if (first_log_error == 0)
        first_log_error = error;
    if (dirs_tried == dir || dirs_tried.ends_with(std::string(" or ") + dir))
        return;
    dirs_tried += (dirs_tried.empty() ? "" : " or ") + std::string(dir);
}

// A directory the log can be made in; errno tells why not.
bool usable_directory(const char* dir)
{
    struct stat status {};
    if (stat(dir, &status) == -1)
        return false;
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return access(dir, W_OK | X_OK) == 0;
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
        if (dir == nullptr || *dir == '\0')
            continue;
        if (!usable_directory(dir)) {
            note_tried(dir, errno);
            continue;
        }
        int fd = create_in(dir);
        if (fd != -1)
            return fd;
        note_tried(dir, errno);
    }
    return -1;
}

// Why a call failed, in the C locale's words whatever the run's locale.
std::string error_text(int error)
{
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    if (c_locale == nullptr)
        return std::strerror(error);
    return strerror_l(error, c_locale);
}

[[noreturn]] void no_log_file()
{
    note_failure(msg_text(MSG_NO_REQUEST_LOG, dirs_tried.c_str(), std::strerror(first_log_error)));
    say_failure(RC_PERM);
    log_fallback("couldnt open logfile\n");
    _exit(RC_PERM);
}

// A recipient the mail program can only take as an address: not an option
// ("-..."), a folder ("+..."), a file ("/..." or any "/") or a command ("|...").
bool plain_recipient(const char* recipient)
{
    if (!std::isalnum(static_cast<unsigned char>(recipient[0])) && recipient[0] != '_')
        return false;
    for (const char* p = recipient; *p != '\0'; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && std::strchr("._+@%!-", *p) == nullptr)
            return false;
    return true;
}

int mail_limit_seconds = default_mail_seconds;
constexpr int mail_poll_ms = 20;

enum class mail_wait { ended, timed_out, interrupted };

// Waits for the mail program for the mail limit at most; a signal the run
// catches cuts the wait short.
mail_wait wait_for_mailer(pid_t pid)
{
    timespec step{0, mail_poll_ms * 1000000L};
    long limit_ms = static_cast<long>(mail_limit_seconds) * 1000;
    for (long waited = 0;; waited += mail_poll_ms) {
        pid_t ended = waitpid(pid, nullptr, WNOHANG);
        if (ended == pid || (ended == -1 && errno != EINTR))
            return mail_wait::ended;
        if (ended == -1)
            return mail_wait::interrupted;
        if (waited >= limit_ms)
            return mail_wait::timed_out;
        if (nanosleep(&step, nullptr) == -1 && errno == EINTR)
            return mail_wait::interrupted;
    }
}

// The mail program and all it started in its group, killed and collected.
void end_mailer(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);  // in case it has left its group
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
}

// Puts entry before the END line, which starts at end_line, of the closed
// request log: what became of its mail, which the mail could not hold.
void add_before_end(off_t end_line, const std::string& entry)
{
    int fd = open(log_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd != -1)
        fd = sys::move_above_stderr(fd);
    if (fd == -1 || ftruncate(fd, end_line) == -1 || lseek(fd, end_line, SEEK_SET) == -1) {
        note_lost(errno);
        if (fd != -1)
            close(fd);
        return;
    }
    log_fd = fd;
    log_line(entry.c_str());
    write_mark(MSG_LOG_END);
    if (close(log_fd) == -1 && errno != EINTR)
        note_lost(errno);
    log_fd = 0;
}

// mailx gets the request log as its input; what it prints goes nowhere,
// for the program's standard output is the connection or the user's
// output, and a child it leaves must not hold either open.  It leads a
// group of its own, which is killed when it runs past the mail limit; a
// signal ends only the wait.  The request log says which.
void log_mail(off_t end_line)
{
    const char* recipient = opt_get(OPT_MAIL);
    if (recipient == nullptr || std::strcmp(recipient, "none") == 0 || !plain_recipient(recipient))
        return;
    sys::unique_fd input(open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid())
        return;
    sys::unique_fd nowhere(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!nowhere.valid())
        return;
    const char* argv[] = {layout::mailx, "-s", log_title.c_str(), recipient, nullptr};
    sys::spawn_plan plan{input.get(), nowhere.get(), nowhere.get()};
    plan.own_group = true;
    pid_t pid = sys::spawn(argv, plan);
    if (pid <= 0)
        return;
    mail_wait outcome = wait_for_mailer(pid);
    if (outcome == mail_wait::timed_out) {
        end_mailer(pid);
        add_before_end(end_line, msg_text(MSG_MAIL_TIMED_OUT, recipient, mail_limit_seconds));
    } else if (outcome == mail_wait::interrupted) {
        // The run ends now, but a mail already handed over is left to go
        // out: a service stop must not lose it.
        add_before_end(end_line, msg_text(MSG_MAIL_CUT_SHORT, recipient));
    }
}

// Copies the rest of input to output; 0 or the errno of the failing call.
int copy_whole(int input, int output)
{
    static char chunk[65536];
    for (;;) {
        ssize_t got = read(input, chunk, sizeof chunk);
        if (got == -1 && errno == EINTR)
            continue;
        if (got == -1)
            return errno;
        if (got == 0)
            return 0;
        if (!sys::write_whole(output, chunk, static_cast<size_t>(got)))
            return errno;
    }
}

// Any user may hold the lock of the world-writable central log, so the wait
// for it is bounded, and a signal the run catches cuts it short.  "" once
// the lock is held, else why not.
std::string lock_central_log(int fd)
{
    timespec retry{0, lock_retry_ms * 1000000L};
    for (int waited = 0;; waited += lock_retry_ms) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return "";
        if (errno != EWOULDBLOCK && errno != EINTR)
            return error_text(errno);
        if (waited >= lock_wait_ms)
            return "the central log stayed locked for " + std::to_string(lock_wait_ms / 1000) +
                   " seconds";
        if (nanosleep(&retry, nullptr) == -1 && errno == EINTR)
            return "a signal cut short the wait for the central log's lock";
    }
}

bool append_only(int fd)
{
    int flags = 0;
    return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

// Reserves the blocks that the copy of size bytes at end will take, so that
// a full file system or quota fails the append before a byte is written.
// An append-only file cannot be cut back after a failed copy: where its file
// system reserves nothing, it is not written at all.  "" or why not.
std::string reserve_space(int fd, off_t end, off_t size)
{
    if (size == 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, end, size) == 0)
        return "";
    int error = errno;
    bool unsupported = error == EOPNOTSUPP || error == ENOSYS;
    if (!unsupported)
        return error_text(error);
    if (append_only(fd))
        return "space cannot be reserved in the append-only central log: " + error_text(error);
    return "";
}

// Appends the whole request log to the central log under an exclusive lock,
// so that the logs of concurrent runs never interleave.  Its space is
// reserved first; a copy that fails all the same is undone by cutting the
// central log back to where it ended under the lock.
// Gives "" or why the request log is not in the central log.
std::string append_to_central_log()
{
    if (log_lost != 0)
        return "request log incomplete: " + error_text(log_lost);
    sys::unique_fd input(open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid())
        return error_text(errno);
    std::string refused;
    sys::unique_fd output(open_admin_file(layout::central_log,
                                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0666,
                                          admin_sharing::shared_file, refused));
    if (!output.valid())
        return refused;
    std::string unlocked = lock_central_log(output.get());
    if (!unlocked.empty())
        return unlocked;
    off_t end = lseek(output.get(), 0, SEEK_END);
    if (end == -1)
        return error_text(errno);
    struct stat request_log {};
    if (fstat(input.get(), &request_log) == -1)
        return error_text(errno);
    std::string unreserved = reserve_space(output.get(), end, request_log.st_size);
    if (!unreserved.empty())
        return unreserved;
    int error = copy_whole(input.get(), output.get());
    if (error == 0 && fsync(output.get()) == -1 && errno != EINVAL)
        error = errno;
    if (error == 0)
        return "";
    std::string why = error_text(error);
    // An append-only central log cannot be cut back; with its space reserved
    // only an I/O error can bring this.
    if (ftruncate(output.get(), end) == -1)
        why += "; the central log may hold a partial copy";
    return why;
}

// Forms "* ", the text with its controls escaped and a newline if it lacks
// one in out, which has room for entry_room(text.size()) bytes; the bytes
// formed.  Copied, not formatted, as the client logs every relayed piece
// this way.
size_t form_entry(std::string_view text, char* out)
{
    std::memcpy(out, "* ", 2);
    size_t formed = 2 + write_printable_into(text, out + 2);
    if (text.empty() || text.back() != '\n')
        out[formed++] = '\n';
    return formed;
}

}  // namespace

// When that fails too, or the file is not one to trust (a FIFO, another
// user's file), nothing is left to tell.
void log_fallback(const std::string& line)
{
    int flags = O_WRONLY | O_APPEND | O_NOFOLLOW;
    std::string why;
    int fd = open_admin_file(layout::fallback_msg, flags | O_CREAT, 0644,
                             admin_sharing::shared_file, why);
    // In a sticky /tmp the kernel may refuse O_CREAT on another user's file.
    if (fd == -1 && errno == EACCES)
        fd = open_admin_file(layout::fallback_msg, flags, 0, admin_sharing::shared_file, why);
    if (fd == -1)
        return;
    sys::write_whole(fd, line.data(), line.size());
    close(fd);
}

void log_open(const char* title)
{
    log_title = title;
    log_lost = 0;
    std::memset(log_buf, 0, sizeof log_buf);
    int fd = create_log_file();
    if (fd == -1)
        no_log_file();
    // Off descriptors 0 to 2: 0 means "no log", and 1 and 2 are the
    // program's own streams.
    fd = sys::move_above_stderr(fd);
    if (fd == -1) {
        note_tried(log_path.c_str(), errno);
        no_log_file();
    }
    log_fd = fd;
    write_mark(MSG_LOG_BEGIN);
}

void set_mail_limit(int seconds)
{
    mail_limit_seconds = seconds;
}

void log_line(const char* text)
{
    if (log_fd == 0)
        return;
    // A peer's, a package's or a relayed text may hold controls.
    std::string_view line(text);
    char* entry = entry_buf;
    std::string long_entry;
    if (entry_room(line.size()) > sizeof entry_buf) {
        long_entry.resize(entry_room(line.size()));
        entry = long_entry.data();
    }
    size_t formed = form_entry(line, entry);
    write_to_log(entry, formed);
    if (log_echo)
        write_until_signalled(STDERR_FILENO, entry, formed);
    if (fsync(log_fd) == -1 && errno != EINVAL)
        note_lost(errno);
}

void log_keep(const char* why)
{
    if (log_fd == 0)
        return;
    write_mark(MSG_LOG_END);
    close(log_fd);
    log_fd = 0;
    log_fallback("couldnt append " + log_path + " to " + layout::central_log + ": " + why + "\n");
}

// A request log that cannot be appended whole stays where it is, and the
// fallback file names it, so that every run leaves a record somewhere.
void log_close()
{
    if (log_fd == 0)
        return;
    off_t end_line = lseek(log_fd, 0, SEEK_CUR);
    write_mark(MSG_LOG_END);
    if (close(log_fd) == -1 && errno != EINTR)
        note_lost(errno);
    log_fd = 0;
    log_mail(end_line);
    std::string failure = append_to_central_log();
    if (failure.empty()) {
        unlink(log_path.c_str());
        return;
    }
    log_fallback("couldnt append " + log_path + " to " + layout::central_log + ": " + failure +
                 "\n");
}

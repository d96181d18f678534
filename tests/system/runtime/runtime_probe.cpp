// runtime-probe: a small program on the common runtime, driven by system
// tests through its arguments.
//
// usage: runtime-probe title step...
//   open            log_open(title)
//   line TEXT       log_line(TEXT)
//   mail VALUE      set the mail option
//   echo            copy log lines to standard error
//   signals         install the fatal-signal handlers
//   ready           write "ready\n" to standard output
//   wait            read standard input until it ends (a wait point)
//   busy            loop without a wait point until a signal is noted
//   pause           sleep at a wait point for up to a minute
//   fault           write to a page that allows no access
//   end STATUS      terminate(STATUS)
//   close           log_close() and exit 0

#include <sys/mman.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.hpp"
#include "messages.hpp"
#include "netio.hpp"
#include "options.hpp"

namespace {

void wait_for_input_end()
{
    char piece[LINE_SIZE];
    while (read_piece(piece, stdin) > 0) {
    }
}

void spin_until_killed()
{
    volatile unsigned long turns = 0;
    for (;;) {
        turns = turns + 1;
        if (turns % 1000000 == 0)
            end_if_signalled();
    }
}

void pause_at_wait_point()
{
    timespec left{60, 0};
    at_wait_point();
    while (nanosleep(&left, &left) == -1 && errno == EINTR)
        end_if_signalled();
}

void write_to_no_access_page()
{
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        std::perror("runtime-probe: mmap");
        std::exit(2);
    }
    *static_cast<volatile char*>(page) = 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: runtime-probe title step...\n", stderr);
        return 2;
    }
    msg_init();
    opt_init(nullptr);
    const char* title = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string step = argv[i];
        bool has_value = i + 1 < argc;
        if (step == "open") {
            log_open(title);
        } else if (step == "line" && has_value) {
            log_line(argv[++i]);
        } else if (step == "mail" && has_value) {
            opt_set("mail", argv[++i]);
        } else if (step == "echo") {
            log_echo = 1;
        } else if (step == "signals") {
            catch_signals();
        } else if (step == "ready") {
            std::fputs("ready\n", stdout);
            std::fflush(stdout);
        } else if (step == "wait") {
            wait_for_input_end();
        } else if (step == "busy") {
            spin_until_killed();
        } else if (step == "pause") {
            pause_at_wait_point();
        } else if (step == "fault") {
            write_to_no_access_page();
        } else if (step == "end" && has_value) {
            terminate(std::atoi(argv[++i]));
        } else if (step == "close") {
            log_close();
            return 0;
        } else {
            std::fprintf(stderr, "runtime-probe: bad step %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}

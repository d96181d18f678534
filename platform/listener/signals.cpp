#include "signals.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>

int signals_open()
{
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return -1;
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGINT);
    if (sigprocmask(SIG_BLOCK, &watched, nullptr) == -1)
        return -1;
    return signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
}

int signals_next(int signal_fd)
{
    signalfd_siginfo info {};
    ssize_t n = read(signal_fd, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info))
        return 0;
    return static_cast<int>(info.ssi_signo);
}

bool signals_reset()
{
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    // SIGKILL, SIGSTOP and the C library's own signals refuse; that is fine.
    for (int number = 1; number < NSIG; ++number)
        sigaction(number, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    return sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}
